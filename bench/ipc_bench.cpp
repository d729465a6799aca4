// The local API of the running service against a raw Unix-socket echo of the
// same frame sizes (the limit): request round trip (p50, p99) and throughput
// with 1 session, with 16 clients at once (each a session of its own, a
// Hello and then health requests; the 16 clients' rate against the one
// session's, paired by round) and with 16 requests in flight on one
// session; a second client's busy answer while a session is served, and
// the handoff to the next client once the served one closes. Also the service's start-up, from exec to a Hello
// answered, and its resident memory after start and after 10,000 health
// requests.
//
//   QB_SERVICE_EXECUTABLE=<quillbrook-service> ipc_bench   (bench/run sets it)
//
// As root the clients take the unprivileged uid 65534 for their connects, as
// the desktop user would be (the service never admits root).
//
// Start-up is measured on a fresh data root and again on the root the first
// start left (the start users meet at every boot), by the service as built
// and, with QB_GAMEHOST_SERVICE_EXECUTABLE, by one built with a game host
// (bench/run builds it: the game host journal, its runtime and local mod
// management open at start).
//
// What the profiles showed (strace -f -tt -T, perf, /proc/<pid>/smaps; 16
// cores at load 20 to 30, so a sync took 0.5 to 25 ms):
// - A fresh start with a game host synced 86 times: the journal's 40
//   migrations had one commit each (78 fdatasync in all). Consecutive
//   migrations now share one commit under a savepoint each: 29 fdatasync
//   and 8 fsync remain (the two databases' creation and switch to WAL, the
//   three foreign-key-off rebuilds that each need their own transaction, the
//   migration checkpoint, three secrets and their folder). What is left of a
//   fresh start is those syncs and the CPU of the migration scripts (SQLite
//   parses the whole schema again after each ALTER and rename); only a
//   squashed schema for new databases would take the latter.
// - Every start cleared the data plane's firewall table with an nft
//   add-and-delete batch even when there was none: a ruleset commit whose
//   socket close waits out the kernel's grace period, 28 ms of a 128 ms
//   start. An absent table is now left alone.
// - On an existing root (callgrind, 94 million instructions with a game
//   host) a static initialiser compiled the adapter manifests' twelve
//   identifier grammars before main: 26 million, 28 %; they are now compiled
//   by their first use. What is left: the dynamic loader (14 %, its symbol
//   lookups over 32 libraries, 61 before), OpenSSL's first fetch of its
//   algorithms, the trust configuration's certificates and the identity's
//   certificate request (OpenSSL 3's key decoder), the two databases' open,
//   schema read and integrity check, the migrations' checksums, and a
//   journal commit (three syncs) before the socket is served. With a game
//   host, 42 to 45 ms at load 9 and 58 to 71 ms at load 17 to 18, where the
//   service as it was took 69 to 87 ms; without one 29 ms (40 before).
// - The goal of 50 ms with a game host on a loaded machine is not met: 57
//   ms at load 6 to 9 (this bench), and by the service log's own times
//   (exec to "bootstrap started", the bootstrap, its end to the socket
//   offered to the desktop user) 31 to 50 ms, median 44, at load 6, and
//   48 to 71, median 55, at load 20: 9 to 24, 16 to 37 and 5 to 17 ms.
//   perf of a start: the kernel is half of the service's samples (page
//   faults: the fault-around of mapped files and zeroed anonymous pages,
//   and thread switches), SQLite's parser and VM 6 % (the two databases'
//   schema reads, integrity checks and migration checksums), libcrypto
//   4.5 %, the loader's symbol lookups 5 % (LD_DEBUG=statistics: 2.0
//   million cycles, 9,788 relocations); nothing else above 1 %. Two
//   commits precede the socket, each with three syncs (the WAL's header,
//   its folder on SQLite's first sync of a WAL it opened, the commit): the
//   trust verifier's binding of the trust configuration (the trust store
//   writes the state back even when nothing changed, as its contract
//   says) on the game host journal, and the network actor's cold-start
//   recovery (active_profile's phase and updated_at) on the service
//   database; then the game host's start runs its capability check (a
//   probe group in five cgroup controllers, the account tools, an
//   nftables listing through libnftables). All three are steps the
//   service's start puts before the desktop user is served: the binding
//   is the rollback check every game host request relies on, the recovery
//   sets the phase every state answer reports. Serving the socket first
//   would need each request that depends on them held until they are
//   done (a gate in the IPC handler), which is not built.
// - Then (callgrind of an existing-root start with a game host, to its stop:
//   69.9 million instructions, 44.8 after; CPU until the socket is served,
//   from each thread's schedstat, median of 20 alternating starts at load
//   20: 39.3 ms, 29.0 after; exec to an answered Hello, median of 25
//   alternating starts at load 16 to 19: 57.2 ms, 45.1 after):
//   - The loader's symbol lookups were half of an empty start's
//     instructions (14.2 million): each reference walks the libraries in
//     the order the executable names them, and libc, libstdc++ and
//     libcrypto, which define most of what is looked up, came last of 19.
//     They are now named first (no symbol of theirs is also defined by a
//     library they now precede), and SQLite, libsodium, RE2, libdeflate,
//     miniupnpc, c-ares and libacl, which only our code calls, are linked
//     from Debian's static archives (25 objects mapped instead of 32): an
//     empty start 8.5 million.
//   - The game host's capability check listed the tables through
//     libnftables, which fetched and parsed the host's whole ruleset first
//     (1 to 6 ms here, where test runs leave tables behind); one table dump
//     over netlink answers the same. It also left 3.5 MB more anonymous
//     memory resident after the start (7.0 MB then, 3.5 now).
//   - The identity check's certificate request set its key through
//     X509_REQ_set_pubkey, which encodes the key and decodes it again
//     through OpenSSL 3's decoder search (5 million); the trust binding
//     parsed the same host CA certificate six times (1.8 million each).
//   - OpenSSL's first RAND_bytes instantiated its AES-CTR generator and its
//     first ChaCha20-Poly1305 fetch built its table of every cipher (3.4 and
//     3.2 million); the system random source reads the kernel's generator
//     and the one-shot AEAD calls go through libsodium. The Ed25519 public
//     keys come from libsodium too (OpenSSL made a key object for each).
//   What is left before the socket: SQLite (the four connections' schema
//   reads, the two integrity checks, the migrations' checksums: a quarter),
//   OpenSSL's first fetch of a digest (5.5 million, with its provider's
//   start) and its certificate decoder (3.3),
//   the loader (7.8, most of it libcrypto's and libstdc++'s own references,
//   which Debian links -z now), the kernel's page faults (half of the CPU
//   samples), and the two commits' six syncs, which the recovery and the
//   trust binding must make (each writes its row even when unchanged, and
//   SQLite syncs a WAL's header and its folder at the WAL's first commit).
// - Resident memory is mostly mapped files, not allocations (rows "of which
//   anonymous" and "of which mapped files", from smaps_rollup). With a game
//   host it was 34.7 MB: 29.1 MB file pages and 5.6 MB anonymous; now 18.7
//   to 19.0 MB: 14.3 to 14.5 file pages and 4.4 anonymous. Without a game
//   host 26.3 MB before, 15.9 MB now.
//   - The executable kept 11 to 12 MB of its 18 MB of code: start-up ran
//     1.1 MB of code spread over 169 of the code's 64 KiB windows, and the
//     kernel maps the pages around each page touched (fault-around, and on
//     this kernel the whole large folio of the page cache). The release and
//     bench builds now lay the functions a traced start runs (callgrind, up
//     to an answered Hello) first in the code (QB_STARTUP_ORDER: function
//     sections and an lld symbol ordering file made by the build): 1.2 MB of
//     code resident. Its read-only part is 1.5 MB: .rodata (0.8 MB, touched
//     all over: strings and jump tables, which the order does not move), the
//     unwinder's tables that the crash handler's warm-up reads (0.3 MB), the
//     relocations (0.34 MB, now packed into 2 KB: -z pack-relative-relocs).
//   - The libraries: libcurl with its TLS, LDAP, SSH and Kerberos chain
//     (about 4 MB) and libarchive with libxml2 (0.7 MB) are loaded by their
//     first use (base/dynlib, one table of functions per library), ICU's
//     i18n library (1 MB), linked but unused, is dropped (--as-needed): 32
//     libraries, of which libcrypto 4.1 MB (2.5 of code: OpenSSL's start
//     touches its code all over), libstdc++ 1.6, libc 1.6, libsqlite3 1.3,
//     libnftables with libnftnl, libxtables, libjansson and libgmp 1.4
//     (used at start: the data plane looks for its leftover firewall table
//     and the game host's capability check lists the tables), libsystemd
//     with libgcrypt, libgpg-error, libcap and three compressors 0.8 (not
//     called by a console start, but by every start under systemd), ICU's
//     common library 0.56 (unused at start; its callers have no error path
//     for a library that cannot be loaded), the rest under 0.45 each.
//   - Anonymous: the bootstrap thread's malloc arena, 2.7 MB, held the
//     databases' page caches after their integrity checks (1.5 MB of
//     SQLite's heap); the checks now release the connection's cache, and
//     the bootstrap hands the freed pages back (malloc_trim) when it
//     completes. The main heap 0.3 to 0.5 MB, relocated data 1.5 MB, thread
//     stacks 12 to 52 KB each. Every thread's stack carried 78 KiB more:
//     the UDP socket's send scratch was a thread-local array, part of the
//     static TLS zeroed in each thread; it is now made by a thread's first
//     send (6.3 to 5.5 MB). The other thread arenas hold 4 to 20 KB each, so
//     a cap on arenas (M_ARENA_MAX) would take nothing measurable.
// - IPC (perf of the service): a request used to cross threads twice (the
//   session's reader handed it to a worker through a channel, the worker
//   wrote the response) and its deadline timer woke the clock's timer thread
//   at every arming (each request's deadline was the earliest). Now the
//   thread that reads a request serves it; the session's idle threads wait
//   for the socket's data themselves, in one epoll instance with one-shot
//   events, so the data wakes the one that reads it and no thread wakes
//   another (with the reading handed from thread to thread instead, 29 % of
//   the service's context switches were that hand-over and 13 % the
//   preemptions it caused); small frames leave in one write (a header
//   written alone woke the reader for four bytes); the timer thread is woken
//   only for a timer due before its own wake-up. What is left per request is
//   what the echo does too (a wait for the request, a send that wakes the
//   client) plus the envelope's decoding, checks and encoding on both sides:
//   the kernel is 78 % of the service's CPU samples, half of it switching
//   threads. On a loaded machine the spread of the p99 is larger than the
//   difference to the echo.
// - 16 clients at once, and a session's first requests (strace -f, perf
//   trace -s, perf sched timehist, timestamps at each step of a session's
//   start; 15-core VM, 16 sessions one after another):
//   - Each session started its threads anew: the event writer, and for its
//     first requests one thread each, because a thread just started was not
//     counted as idle until it ran (2 to 4 a session, 16 under strace), each
//     started on the request's path (clone, a new stack) and each a waiter
//     the session's end released one after another (setup seen by the next
//     client 0.5 to 1.5 ms). The threads now come from a runner the endpoint
//     keeps for its sessions, and a thread handed to it counts as idle.
//   - The client's process record took 140 of the accept's 150 us: three
//     /proc files (fdinfo for the pid, status for the uid, stat for the
//     start time). The kernel's pidfd information (Linux 6.13) gives pid and
//     uid in one call; only stat is still read: 55 us. Every check is kept
//     (credentials from the kernel, the record held, its start time, the
//     process still running after the reads).
//   - A session's start now, medians on a quiet machine: accept and checks
//     65 us, Hello 95 us, initial events 100 us (the expired takeover
//     notifications' DELETE and the two SELECTs the session's start
//     requires, each under SQLite's WAL locks, before the first request is
//     read), first request 50 us above the rest; the previous session's end
//     to the next accept 55 us. Together about 2 % of a 250-request session.
//   - What is between the rows (perf sched timehist of the whole machine,
//     timestamps per session in the client; 15-core VM at load 8 to 17):
//     a round trip costs what the scheduler's placement of the two threads
//     makes it, in one of two states that each keep themselves. With the
//     client and the serving thread on one processor each wakes the other in
//     3 to 8 us, 25 to 40 us a request; on two processors each wake-up
//     reaches an idle virtual processor, 30 to 40 us at load 8 both ways, 75
//     to 115 us a request. The one-session row stays in one state for its
//     whole round (its two groups from run to run). Of the 16 clients, the
//     first served start on two processors (the Hello answer wakes each
//     where it last ran, an idle processor: the first three of 16 in each of
//     two rounds at load 8), the later ones on the service's. The earlier
//     reading, the client woken on the service's processor as the cost, is
//     the wrong way round on this VM: that placement is the fast one.
//   - So the 16 clients are ahead when more of their requests are served on
//     one processor than the one session's, and behind when the one
//     session's round is served on one: 16 clients over 1 session, paired by
//     round, 0.72 to 3.15 (the row "against 1 session": the two rows' rounds
//     are taken in turn, where they were minutes apart, as the load moved
//     both by half). With the same placement the 16 clients are behind by
//     their 15 further session starts (the handoff row: 0.3 to 0.5 ms each
//     at load 10, about 15 requests, 3 to 5 % of the row).
//   - The handoff (strace -f of the service): the served client's close
//     wakes the serving thread, which ends the session; its event writer and
//     idle reader, each woken by the end, finish before it returns (no
//     request runs after its session), then come the accept, the checks
//     (credentials, pidfd, the start time from /proc) and the Hello: four
//     wake-ups in a row, each an idle processor's at load, most of the time.
//   - The listener does not wake the serving thread during a session: the
//     listening socket is polled by Accept only, between sessions (strace -c
//     of the service over 30 sessions, 10,891 requests: 59 polls and 86
//     epoll waits in all; per request a read of the header, one of the body,
//     two readiness changes and a send).
//   - Tried and not kept, alternating runs at load 8 to 16: the clients as
//     16 processes (forked, each a session), 13,600 to 17,400 requests a
//     second against 15,300 to 21,600 with threads (the forks are in the
//     timed span); the client threads made before the timed span and
//     released at once, 20,300 to 32,300 against 19,500 to 29,900, within
//     the spread.
// - One request at a time (perf trace -s, perf record on sys_enter_futex):
//   a one-at-a-time client's requests alternated between the session's two
//   threads. The answering thread, preempted by the client its answer woke,
//   still held the write lock; the other, woken from another processor by
//   the next request, waited for that lock (3,250 futex calls for 3,000
//   requests). Now the answering thread takes the reading back before its
//   answer leaves, when no other thread took it while the request ran, and
//   reads the next request with a blocking read as the echo does: one thread,
//   woken by the client's own send, no futex. An idle thread still waited
//   for the socket's readiness while a request ran, so a slow request never
//   held up the next (since replaced by the watcher below).
//   What is left is the kernel: 80 % of the service's samples, most of it the
//   wake-ups of this VM (an idle virtual processor halts; guest halt polling
//   is off), which the echo pays alike, and on a loaded machine the p99 of
//   both is set by where the scheduler places the woken thread: our round
//   trip carries about 3 us more CPU (envelope decoding, checks and
//   encoding on both sides, two readiness changes), and the spread of the
//   p99 from run to run is larger than the difference to the echo.
// - A second client while a session is served is answered busy: its
//   connection is closed at once, unread, and it connects again (the busy
//   row), as the desktop application does; once the first session ends the
//   next connect is served (the handoff row). The "16 clients at once" row
//   therefore measures sessions served one after another, each client
//   answered busy trying again after the test client's pause between tries;
//   the row with 16 requests in flight measures one session's concurrency.
// - 16 requests in flight (perf record -g of the service over a whole run,
//   load 10 to 14: 29,000 to 40,500 requests a second against the echo's
//   115,000 to 121,000, 0.25 to 0.34; one session 0.49 to 0.59): no symbol
//   above 2.5 % of the service's samples; the kernel's socket calls and
//   wake-ups, epoll's own lock (ep_try_send_events, taken by each idle
//   thread's wait, 0.6 %), malloc and free 1.2 %, respond and the serving
//   loop 0.5 %. The echo's one thread finds each request already queued on
//   the socket and never sleeps; ours hands the reading on before it serves
//   what it read (so a slow request never holds up the next), and with 16
//   queued the one-shot rearm wakes an idle thread for every request: an
//   epoll_ctl, a wake-up and a switch a request. Taking the reading back
//   when the answer is ready (what makes one request at a time match the
//   echo's single thread) cannot help here: the next request is already
//   there when the reading is given up. What would: keeping the reading
//   while a request runs and handing it on only when the request turns out
//   slow (a timer in the session's epoll set), so that quick requests are
//   read and answered by one thread as the echo does.
// - Built from that (alternating runs of the service before and after,
//   each beside the echo, 15-core VM at load 14 to 28; perf stat -e
//   context-switches,task-clock,raw_syscalls:sys_enter of the service per
//   row, perf record -g and --call-graph dwarf): one thread reads and
//   serves each request itself and the session's other threads sleep. The
//   reader reads through a buffer (one read takes every frame that arrived
//   together; the envelope is decoded from the buffer, no copy of the
//   frame) and holds an answer back while another whole request waits in
//   the buffer, so the answers of requests that came together leave in one
//   send. An idle thread watches the reader on a 1 ms period without being
//   woken for requests: a request the reader still runs at two of its looks
//   (1 to 2 ms) is slow, and the watcher takes the reading over, writes the
//   held-back answers and goes on reading, so quick requests behind a slow
//   one wait at most that long (the slow one's thread writes its own answer
//   when it returns); a watcher that saw no request for a whole period waits
//   until the next begins. A one-shot epoll rearm per request and its
//   wake-up are gone, and so is the select over the slot (a free slot is
//   taken directly). Per request of the 16-in-flight row: context switches
//   0.70 to 0.96 before, 0.23 to 0.36 after; system calls 5.1 before, 0.7 to
//   1.4 after; the service's CPU 22 to 30 us before, 9 to 11 after. One at a
//   time: 5.0 system calls a request before, 1.8 after (one receive and one
//   send, as the echo's two receives and a send). The rows, 16 runs before
//   and 17 after: 16 in flight 0.27 to 0.53 of the echo before (median
//   0.38), 0.54 to 0.84 after (median 0.65, 13 runs of 17 at 0.6 or
//   more); one session 0.41 to 0.92 before (median 0.54), 0.49 to 0.87
//   after (median 0.66, 7 of 17 at 0.7 or more); its p50 round trip 0.43
//   to 0.64 before, 0.54 to 0.74 after. A watch period of 5 ms instead of 1
//   moved nothing measurable (the watcher's 1,000 wake-ups a second are
//   about 4 % of a busy session's), so the shorter bound on a slow
//   request's hold stays. The one-session goal of 0.7 is met in 7 runs of
//   17: on this machine the echo's own rate moves by up to 2x from run to
//   run (21,000 to 48,000 requests a second), and what is left of ours is
//   each request's own work: the kernel is 57 % of the service's samples
//   (the two socket calls and the wake-ups they make, which the echo pays
//   alike); the request's deadline
//   context, its cancellation and its timer 13 %, the envelope's decoding
//   6 %, malloc and free 8 %, the handler 2.5 %. The client of this bench
//   (envelope encoding and decoding, random request IDs, a receive time
//   limit per answer) is in the round trip too, where the echo's client
//   copies a fixed frame.
//   Requests each just under the watch period, sent 16 at once, now run one
//   after another on the reader where before they ran side by side; a
//   desktop client does not send such runs, and one over the period is
//   handed over as before.
// - Start-up with a game host on an existing data root (strace -f -T,
//   load 10: 46.9 ms in this bench): six fdatasync before the socket, 4.8
//   ms in all: 3.1 ms on the game host journal (the trust binding's commit)
//   and 1.7 on the service database (the network's cold-start recovery).
//   The binding's cannot go: SQLite takes a transaction's durability when
//   it begins, whether the state changed is known only after the change
//   ran, and an unchanged state still moves the row's time. The recovery
//   runs again at every start and any later commit's sync covers its
//   frames, so it now commits at NORMAL: its commit's sync goes (5
//   fdatasync before the socket); the log's header, new after the last
//   stop's checkpoint, and its folder are still synced, as NORMAL does
//   (OFF would skip those too, but a checkpoint under it could leave the
//   database damaged after a power cut). That is 0.5 to 10 ms by the
//   load, not the 17 over the goal: starts at load 18 to 22 took 68 to
//   129 ms, old and new alike; the rest of the start is as the profile
//   above says.
// - A request's context (alternating runs of the service before and after,
//   each beside the echo, 15-core VM at load 21 to 24): each request made a
//   deadline context (its state, its node, its place in the session's, and a
//   timer on the clock's shared queue, armed and stopped) and then a second
//   node carrying the native peer's opener, a copy of the session's own
//   (three allocations more). The opener is now the session context's, made
//   once. One session, 5 runs each: 0.52 to 0.73 of the echo before (median
//   0.68), 0.63 to 0.86 after (median 0.74); 16 in flight 0.62 to 0.68
//   (median 0.64) before, 0.62 to 0.75 (median 0.65) after: within the
//   spread. Tried and not kept: arming a deadline's timer only once
//   something waits for the context's end, checking the clock in Err until
//   then; tests on a manual clock count armed timers to know when to move
//   the clock, and a drain's shared budget and a retry loop's no longer
//   showed theirs. The timer stays for each request.
// - Start-up with a game host on an existing root, again (15-core VM at load
//   7 to 21; a driver that execs the service and says Hello as the bench
//   does, with the service log's times, each thread's schedstat and minor
//   faults at the answered Hello, callgrind dumped at the answer): the start
//   is CPU-bound, its wall time its CPU time (24 to 30 ms of CPU for 24 to
//   33 ms, 1,500 page faults, 8 to 10 threads). Exec to the bootstrap's
//   first step is 7 to 12 ms, almost all of it the libraries: an empty
//   program linked against the service's 24 libraries takes 7.3 ms from
//   exec to its exit against 1.0 for one linked against libc alone
//   (libstdc++ 1 to 1.5 ms, libcrypto 1.5, the two together 3; libsystemd
//   and its six compressors and libgcrypt 0.5 to 1.5; libnftables and its
//   four 1 to 1.5), the loader's symbol lookups (libstdc++'s 4,300 and
//   libcrypto's 4,200 references of their own, bound at load as Debian
//   links them) and their page faults. The bootstrap is 9 to 15 ms: the game
//   host's opening 4 to 6 ms (20 million instructions of 32: its journal's
//   schema read and migration check 11, the trust binding's certificates
//   and signatures 6, the identity 2.6), the service database 2.6 to 4 ms
//   (10 million, 6 of them OpenSSL's first use: its configuration file,
//   provider and algorithm name tables, met at the first migration hash);
//   then 1.6 to 2.5 ms for the network actor's and the game host runtime's
//   starts and 0.3 ms to offer the socket, 0.5 ms to the Hello's answer.
//   OpenSSL's first use now begins on a thread of its own when the
//   bootstrap does (the data root, the log and the database's schema open
//   meanwhile): the bootstrap 0.3 to 2.4 ms shorter in alternating runs;
//   this bench, 5 alternating pairs at load 16 to 18: fresh root 60.0 to
//   63.7 ms before (median 61.5), 50.2 to 56.4 after (median 52.0);
//   existing root 21.2 to 26.4 before, 19.5 to 24.5 after (median 23.9
//   both), under 30 ms in every run. Tried and not kept: one malloc arena
//   for all threads (the bootstrap thread's arena grows a page at a time,
//   232 mprotect calls), within the spread; the service database opened on
//   a thread of its own beside the steps up to the game host's opening
//   (they share nothing until the device identity's step), 3 alternating
//   rounds of 8 starts at load 17: the bootstrap 13.6 to 13.7 ms against
//   11.9 to 12.3 without it, context switches 43 to 64 against 21 to 27:
//   the two databases' SQLite work contends rather than overlaps (most
//   likely in SQLite's allocator, which takes one process-wide mutex while
//   it keeps memory statistics, as it does by default; not profiled), and the overlap would also open and
//   write the game host journal before a failing service database refused
//   the start. Not built: libnftables loaded at its first use, which a
//   start still makes (the data plane's look for its leftover table lists
//   it through the library).
//   On a quiet machine the limit is the libraries and the CPU of the two
//   journals' opening, each of which the start needs before it serves.
//   The start-up rows also counted the shell that made the data root's
//   folders (5 to 8 ms: every start-up figure above carries it); the
//   folders are now made before the clock runs. bench/run three times at
//   load 4 to 6 after both: with a game host, existing root 23.9 to 28.2 ms,
//   fresh root 71.2 to 78.2; without one 15.9 to 19.6 and 21.5 to 22.4. The
//   same machine an hour apart gave 30 to 38 ms on an existing root at load
//   8 for the service before and after alike: the goal of 30 ms holds with
//   a margin of a few milliseconds, which a busier machine takes.
// - Start-up with a game host on an existing root, a third time (15-core VM
//   at load 0.3 to 3; the service as built at 1ba23b78 and at 2e50e8b9 started
//   in turn by a driver that execs it as this bench does and connects, 15 to
//   30 starts each, with the service log's times; a build that logged each
//   bootstrap step's time; perf record -k realtime cut at the log's lines;
//   strace -f -y):
//   - The code had not regressed: the two builds in turn, repeated starts on
//     one root on disk at load 1.8, exec to the socket accepting 33.2 ms
//     (1ba23b78) against 32.8 (2e50e8b9); the second start of a fresh root
//     at load 0.4, 30.1 against 31.1; on tmpfs at load 0.3, 27.6 against
//     28.4; this bench's row 34.3 and 34.3 for 1ba23b78, 30.5 to 36.0 for
//     2e50e8b9 in the same minutes. The 23.9 to 28.2 ms above were that
//     hour's machine: the same build starts in 30 to 34 ms now.
//   - Where a start's time goes (medians of 12 starts at load 1.6 to 1.8):
//     exec to the log's first line 10 to 11.5 ms, the dynamic loader and the
//     kernel's mapping of the libraries (of that span's perf samples the
//     loader 34 %, the kernel 59 %; an empty program linked against the
//     service's libraries runs in 8.5 ms from a Python parent, against 2.1
//     linked against libc alone; libnftables with its four 1.4 ms of it,
//     libsystemd with its six 1.5, ICU 0.6). Then the bootstrap: the service
//     database 3.2 to 3.8 ms; the game host's opening 9.5 to 10: its
//     journal 4.7 (open and schema read 1.6, the integrity check 2.65, over
//     152 b-trees in 600 KB, the migration check 0.24), its identity 0.9,
//     the trust binding 3.4 to 3.9 (certificates, signatures and a commit:
//     the log's header, its folder and the commit synced); the execution
//     assembly 1.2 to 1.4; every other step under 0.5 (2 ms in all). After
//     the bootstrap: the network actor's start 1.5 to 1.7, the game host
//     runtime's 1.1 to 1.3 (its capability check), the console user's look-up
//     and the socket's offer 0.6 to 0.8.
//   - libnftables, libnftnl, libxtables, libjansson and libgmp are no longer
//     loaded by a start: the data plane's look for its leftover table reads
//     the kernel's table list over netlink (the dump the capability check
//     already made, now with the tables' families and names), and only a
//     table that is there is listed through libnftables, which its first run
//     loads. 15 starts in turn at load 1.8, before and after: exec to the
//     log's first line 11.5 and 10.7 ms, the bootstrap's end to the socket
//     offered 4.8 and 4.1, exec to the socket accepting 32.8 and 31.6. This
//     bench's row in turn
//     with the service before (load 1.9 to 3): 32.0, 36.0, 34.9, 33.9 after
//     against 33.2, 36.0, 31.1, 30.5: five starts a row move by more than
//     the cut.
//   - Tried and not kept: SQLite's memory statistics turned off (one
//     process-wide mutex per allocation, which nothing reads): the bootstrap
//     17.75 ms with them off, 18.1 with them on, over 30 starts in turn,
//     within the spread. Not
//     built: libsystemd by its first use, which a start under systemd makes
//     (its readiness notice and logind's seat): only a console start would
//     gain; ICU's common library by its first use (its callers have no
//     error path for a library that cannot be loaded).
//   - bench/run three times after the cut (load 2.7 to 3.1): with a game
//     host, existing root 31.8, 34.6 and 34.5 ms, fresh root 106.5 to 114.1;
//     without one 20.3 to 22.1 and 30.1 to 34.1.
//   - The limit: 30 ms is not met here (30.5 to 36 ms in this bench at load
//     2 to 3). Before the socket is served a start maps its libraries (about
//     10 ms), opens both databases (8 to 9 ms: the schema reads and the
//     integrity checks each start makes before it trusts the files), binds
//     the trust configuration (3.5) and starts the network actor and the
//     game host runtime (3). The game host's share (journal, identity, trust
//     binding, execution assembly, runtime start: 12 to 13 ms) could follow
//     the socket's readiness only behind a gate in the IPC handler that holds
//     each game host request until the game host has opened, and a failed
//     opening, which now refuses the start, would become refused requests
//     instead: a change of what a failing start does, not built.
// - The IPC rows in the same runs (16 runs at load 10 to 18, no change to
//   the IPC code): one session 0.63 to 1.29 of the echo (median 1.0, 14 of
//   16 at 0.7 or more), 16 in flight 0.57 to 1.05 (median 0.70, 14 of 16 at
//   0.6 or more); the echo itself ran 14,000 to 22,000 round trips a
//   second. The three bench/run runs above: one session 1.02, 0.89, 1.03;
//   16 in flight 0.79, 0.60, 0.73. The request's deadline timer was not changed: a design that
//   keeps the manual-clock tests' meaning would keep arming it at creation
//   and make the arming cheap instead (the clock's queue is a std::map of
//   shared timer states, a node, a state and a callback allocated per
//   request, and the context's own node, state and child map entry).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/ipc/envelope.h"
#include "desktop/ipc/socket_listener.h"
#include "harness.h"
#include "support/ipc/ipc_client.h"

namespace qb::bench {
namespace {

namespace ipc = desktop::ipc;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 2000;    // requests of one latency round
constexpr int kSessions = 16;        // sessions of the concurrent throughput
constexpr int kPerSession = 250;     // requests of each of those sessions
constexpr int kMemoryRequests = 10'000;
constexpr int kInFlight = 16;       // requests sent ahead on one session
// Rounds of the 1-session and 16-client rows: a round's rate falls in one of
// two groups (see above), and the median of more rounds lands in the same
// group more often.
constexpr int kThroughputRounds = 9;
constexpr int kHandoffRounds = 21;

unsigned desktopUID() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- the service

struct Service {
  pid_t pid = -1;
  std::string pipe;
};

// The data root and socket folder of service n, made (with the modes that
// let the desktop user reach the socket) before the clock of a start runs:
// the shell that made them was in the timed span (5 to 8 ms of it here).
void prepareServiceRoot(const ScratchDir& dir, int n) {
  const std::string root = dir.File("service" + std::to_string(n));
  Shell("mkdir -p '" + root + "/run' && chmod 0755 '" + root + "' '" + root + "/run'");
}

Service startService(const std::string& executable, const ScratchDir& dir, int n) {
  const std::string root = dir.File("service" + std::to_string(n));
  const std::string run = root + "/run";
  std::vector<std::string> env = {"QUILLBROOK_SERVICE_HOST=console", "QUILLBROOK_PROGRAMDATA=" + root,
                                  "QUILLBROOK_PIPE_DIR=" + run,
                                  "QUILLBROOK_FOREGROUND_UID=" + std::to_string(desktopUID()),
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  if (pid < 0) Fatal("fork failed");
  return {pid, run + "/" + std::string(ipc::ServiceSocketName)};
}

void stopService(Service& s) {
  if (s.pid <= 0) return;
  ::kill(s.pid, SIGTERM);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  s.pid = -1;
}

// Connects as the desktop user. Credentials are per thread on Linux, so the
// connecting thread alone takes the uid, and gives it back after.
Result<std::unique_ptr<test::IPCClient>> connectAsDesktopUser(const std::string& pipe) {
  const bool switched = desktopUID() != ::geteuid();
  if (switched && ::syscall(SYS_setresuid, -1, desktopUID(), -1) != 0) {
    return Fail(Error::New("cannot take the desktop user's uid"));
  }
  auto client = test::IPCClient::Connect(pipe);
  if (switched) (void)::syscall(SYS_setresuid, -1, 0, -1);
  return client;
}

std::unique_ptr<test::IPCClient> session(const std::string& pipe) {
  auto client = connectAsDesktopUser(pipe);
  if (!client) Fatal("connect: " + client.error().Message());
  if (auto hello = (*client)->Hello(); !hello) Fatal("hello: " + hello.error().Message());
  return std::move(*client);
}

void health(test::IPCClient& client) {
  auto reply = client.Call(ipc::OperationGetHealth);
  if (!reply) Fatal("health request: " + reply.error().Message());
  if (reply->Status == ipc::StatusError) Fatal("health request answered " + reply->Error->Code);
}

// Exec to a Hello answered: connects are tried until the socket accepts.
double startUp(const std::string& executable, const ScratchDir& dir, int n, Service& out) {
  prepareServiceRoot(dir, n);
  const auto t0 = Clock::now();
  out = startService(executable, dir, n);
  for (;;) {
    if (auto client = connectAsDesktopUser(out.pipe); client && (*client)->Hello()) return since(t0);
    if (since(t0) > 60) {
      // Not left running after the bench: a later row would meet its socket.
      stopService(out);
      Fatal("the service did not answer a Hello within 60 s (the desktop user connects: can it reach $TMPDIR?)");
    }
    int status = 0;
    if (::waitpid(out.pid, &status, WNOHANG) == out.pid) Fatal("the service ended during start-up");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Resident memory from smaps_rollup: all of it, and the part that is
// anonymous (the rest is mapped files: code and read-only data).
struct Resident {
  double total = 0;
  double anonymous = 0;
};

Resident residentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  Resident r;
  auto kib = [&](std::string_view key) { return std::stod(line.substr(key.size())) / 1024; };
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) r.total = kib("Rss:");
    if (line.rfind("Anonymous:", 0) == 0) r.anonymous = kib("Anonymous:");
  }
  return r;
}

// The sizes of a health request's and its response's frames.
std::pair<std::size_t, std::size_t> frameSizes(const std::string& pipe) {
  auto client = session(pipe);
  auto sent = client->Send(ipc::OperationGetHealth);
  if (!sent) Fatal(sent.error().Message());
  auto reply = client->Await(*sent);
  if (!reply) Fatal(reply.error().Message());
  auto q = ipc::MarshalEnvelope(*sent);
  auto r = ipc::MarshalEnvelope(*reply);
  if (!q || !r) Fatal("cannot encode the health exchange");
  return {q->size() + 4, r->size() + 4};
}

// ---- the echo: one thread per connection, reads a frame, answers a frame
// of the response's size.

bool readAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

std::vector<std::uint8_t> frame(std::size_t total) {
  std::vector<std::uint8_t> f(total, 0x5a);
  const auto length = static_cast<std::uint32_t>(total - 4);
  for (int i = 0; i < 4; ++i) f[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
  return f;
}

sockaddr_un address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

pid_t startEcho(const std::string& path, std::size_t responseBytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = address(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    Fatal("echo: cannot listen on " + path);
  }
  ::chmod(path.c_str(), 0666);
  pid_t pid = ::fork();
  if (pid == 0) {
    const std::vector<std::uint8_t> reply = frame(responseBytes);
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c, &reply] {
        std::array<std::uint8_t, 4> header{};
        std::vector<std::uint8_t> payload;
        while (readAll(c, header.data(), 4)) {
          const std::uint32_t n = header[0] | header[1] << 8 | header[2] << 16 | header[3] << 24;
          payload.resize(n);
          if (!readAll(c, payload.data(), n) || !writeAll(c, reply.data(), reply.size())) break;
        }
        ::close(c);
      }).detach();  // the process ends with SIGKILL; nothing to join
    }
  }
  ::close(fd);
  return pid;
}

struct EchoClient {
  int fd = -1;
  std::vector<std::uint8_t> request, response;
  EchoClient(const std::string& path, std::size_t q, std::size_t r) : request(frame(q)), response(r) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address(path);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fatal("echo: connect");
  }
  ~EchoClient() { ::close(fd); }
  void send() {
    if (!writeAll(fd, request.data(), request.size())) Fatal("echo: send failed");
  }
  void receive() {
    if (!readAll(fd, response.data(), response.size())) Fatal("echo: receive failed");
  }
  void call() {
    send();
    receive();
  }
};

// ---- the measured work

// Latencies of n requests on one session.
template <typename Call>
std::vector<double> latencies(int n, Call&& call) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    call();
    out.push_back(since(t0));
  }
  return out;
}

// Runs sessions threads, each making its session and its requests.
template <typename Work>
void concurrently(int sessions, Work&& work) {
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();
}

// n requests on one session with inFlight of them sent ahead: a request
// leaves whenever the oldest has been answered.
void pipelined(test::IPCClient& client, int n, int inFlight) {
  std::deque<ipc::Envelope> sent;
  for (int i = 0; i < n; ++i) {
    if (static_cast<int>(sent.size()) == inFlight) {
      auto reply = client.Await(sent.front());
      if (!reply || reply->Status == ipc::StatusError) Fatal("pipelined health request failed");
      sent.pop_front();
    }
    auto request = client.Send(ipc::OperationGetHealth);
    if (!request) Fatal("pipelined health request: " + request.error().Message());
    sent.push_back(std::move(*request));
  }
  for (; !sent.empty(); sent.pop_front()) {
    auto reply = client.Await(sent.front());
    if (!reply || reply->Status == ipc::StatusError) Fatal("pipelined health request failed");
  }
}

void pipelined(EchoClient& client, int n, int inFlight) {
  int outstanding = 0;
  for (int i = 0; i < n; ++i) {
    if (outstanding == inFlight) {
      client.receive();
      --outstanding;
    }
    client.send();
    ++outstanding;
  }
  for (; outstanding > 0; --outstanding) client.receive();
}

}  // namespace
}  // namespace qb::bench

int main(int argc, char** argv) {
  using namespace qb::bench;
  const char* path = argc == 2 ? argv[1] : std::getenv("QB_SERVICE_EXECUTABLE");
  if (path == nullptr || *path == '\0') Fatal("usage: ipc_bench <quillbrook-service executable>");
  const std::string executable = path;
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0755);  // the desktop user reaches the sockets

  // Start-up and memory, a fresh data root each round, and a second start on
  // that root (the start users meet at every boot).
  auto startUpRows = [&](const std::string& exe, const std::string& what, int first, bool loaded) {
    std::vector<double> starts, again, rssStart, anonStart, rssAfter, startCPU;
    for (int round = 0; round < 5; ++round) {
      Service s;
      const double cpu0 = CPUSeconds();
      const double took = startUp(exe, dir, first + round, s);
      starts.push_back(took);
      startCPU.push_back(CPUSeconds({s.pid}) - cpu0);
      const Resident resident = residentMiB(s.pid);
      rssStart.push_back(resident.total);
      anonStart.push_back(resident.anonymous);
      if (round == 0 && loaded) {
        auto client = session(s.pipe);
        for (int i = 0; i < kMemoryRequests; ++i) health(*client);
        client.reset();
        rssAfter.push_back(residentMiB(s.pid).total);
      }
      stopService(s);
      again.push_back(startUp(exe, dir, first + round, s));
      stopService(s);
    }
    Print({.work = "start-up" + what + ": exec to a Hello answered, fresh data root", .unit = "ms",
           .ours = Median(starts) * 1000, .ours_cpu = Median(startCPU)});
    Print({.work = "start-up" + what + ": exec to a Hello answered, existing data root", .unit = "ms",
           .ours = Median(again) * 1000});
    Print({.work = "resident memory after start" + what, .unit = "MiB", .ours = Median(rssStart)});
    Print({.work = "  of which anonymous" + what, .unit = "MiB", .ours = Median(anonStart)});
    Print({.work = "  of which mapped files" + what, .unit = "MiB", .ours = Median(rssStart) - Median(anonStart)});
    if (loaded) {
      Print({.work = "resident memory after 10,000 health requests" + what, .unit = "MiB", .ours = Median(rssAfter)});
    }
  };
  startUpRows(executable, "", 0, true);
  // The same service built with a game host trust configuration: the game
  // host journal, its runtime and local mod management open at start.
  if (const char* full = std::getenv("QB_GAMEHOST_SERVICE_EXECUTABLE"); full != nullptr && *full != '\0') {
    startUpRows(full, " with a game host and local mod management", 50, false);
  }

  Service service;
  (void)startUp(executable, dir, 100, service);
  const auto [requestBytes, responseBytes] = frameSizes(service.pipe);
  const std::string echoPath = dir.File("echo.sock");
  const pid_t echo = startEcho(echoPath, responseBytes);
  const std::string sizes = " (" + std::to_string(requestBytes) + " B request, " + std::to_string(responseBytes) +
                            " B response)";

  // Round trips: the medians over rounds of each round's p50 and p99.
  std::vector<double> p50[2], p99[2], cpu[2];
  for (int round = 0; round < Rounds(5); ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool ours = (round + k) % 2 == 0;
      std::vector<double> lat;
      Sample s = Measure(
          [&] {
            if (ours) {
              auto client = session(service.pipe);
              lat = latencies(kRoundTrips, [&] { health(*client); });
            } else {
              EchoClient client(echoPath, requestBytes, responseBytes);
              lat = latencies(kRoundTrips, [&] { client.call(); });
            }
          },
          {ours ? service.pid : echo});
      p50[ours ? 0 : 1].push_back(Quantile(lat, 0.50) * 1e6);
      p99[ours ? 0 : 1].push_back(Quantile(lat, 0.99) * 1e6);
      cpu[ours ? 0 : 1].push_back(s.cpu);
    }
  }
  for (auto [name, values] : {std::pair{"p50", p50}, std::pair{"p99", p99}}) {
    Print({.work = std::string("IPC health round trip ") + name + sizes, .unit = "us", .ours = Median(values[0]),
           .ours_cpu = Median(cpu[0]), .peer = "Unix-socket echo", .theirs = Median(values[1]),
           .theirs_cpu = Median(cpu[1]), .limit = true});
  }

  // Throughput, 1 and 16 concurrent sessions, their rounds taken in turn:
  // the 16 clients are held against the one session, and the load of this
  // machine moves both by half from one minute to the next.
  std::vector<Comparison> throughput;
  for (int sessions : {1, kSessions}) {
    const int perSession = sessions == 1 ? kRoundTrips : kPerSession;
    Comparison c{.work = "IPC health requests per second, " + std::to_string(sessions) +
                         (sessions == 1 ? " session" : " clients at once (sessions served one after another)"),
                 .unit = "requests/s",
                 .rounds = kThroughputRounds,
                 .per = static_cast<double>(sessions * perSession),
                 .rate = true};
    c.ours = [&, sessions, perSession] {
      concurrently(sessions, [&] {
        auto client = session(service.pipe);
        for (int i = 0; i < perSession; ++i) health(*client);
      });
    };
    c.ours_processes = {service.pid};
    c.peer = "Unix-socket echo";
    c.limit = true;
    c.theirs = [&, sessions, perSession] {
      concurrently(sessions, [&] {
        EchoClient client(echoPath, requestBytes, responseBytes);
        for (int i = 0; i < perSession; ++i) client.call();
      });
    };
    c.theirs_processes = {echo};
    throughput.push_back(std::move(c));
  }
  const std::vector<Row> rates = CompareTogether(throughput);
  for (const Row& row : rates) Print(row);
  // The 16 clients over the one session, round by round: above 1, the 16
  // clients were served no slower.
  {
    const Row& one = rates[0];
    const Row& sixteen = rates[1];
    Row versus{.work = "IPC health requests per second, 16 clients at once against 1 session",
               .unit = "requests/s",
               .ours = sixteen.ours,
               .ours_cpu = sixteen.ours_cpu,
               .peer = "1 session",
               .theirs = one.ours,
               .theirs_cpu = one.ours_cpu,
               .higher_is_better = true};
    for (std::size_t r = 0; r < one.rounds.size() && r < sixteen.rounds.size(); ++r) {
      versus.paired.push_back(sixteen.rounds[r] / one.rounds[r]);
    }
    Print(versus);
    std::fprintf(stderr, "ipc_bench: 16 clients over 1 session, paired by round: p50 %.2f, rounds",
                 Median(versus.paired));
    for (double v : versus.paired) std::fprintf(stderr, " %.2f", v);
    std::fprintf(stderr, "\n");
  }

  // A second client while a session is served is answered busy at once
  // (its connection closed unread) and connects again, as the desktop
  // application does. Two figures: the busy answer, from the second
  // client's connect to its connection seen closed; and the handoff, from
  // the served client's close to a client's Hello answered, that client
  // connecting again without a pause each time it is answered busy while
  // the first session is still ending.
  {
    auto helloOnce = [](const std::string& pipe) -> qb::Result<std::unique_ptr<qb::test::IPCClient>> {
      auto client = connectAsDesktopUser(pipe);
      if (!client) return qb::Fail(client.error());
      (*client)->busyAttempts = 1;
      if (auto hello = (*client)->Hello(); !hello) return qb::Fail(hello.error());
      return std::move(*client);
    };
    constexpr int kBusyTries = 100'000;  // far beyond a session's end: a refusal, not a slow machine
    std::vector<double> busy, handoff;
    int busyBeforeHandoff = 0;
    for (int round = 0; round < Rounds(kHandoffRounds); ++round) {
      auto first = session(service.pipe);
      health(*first);
      const auto b0 = Clock::now();
      auto refused = helloOnce(service.pipe);
      if (refused || !qb::As<qb::test::IPCClosedBeforeHello>(refused.error())) {
        Fatal("a second client while a session is served was not answered busy: " +
              (refused ? std::string("its Hello was answered") : refused.error().Message()));
      }
      busy.push_back(since(b0));
      health(*first);
      const auto t0 = Clock::now();
      first.reset();
      for (int attempt = 1;; ++attempt) {
        auto next = helloOnce(service.pipe);
        if (next) break;
        if (!qb::As<qb::test::IPCClosedBeforeHello>(next.error()) || attempt >= kBusyTries) {
          Fatal("the client after the served session's close: " + next.error().Message());
        }
        ++busyBeforeHandoff;
      }
      handoff.push_back(since(t0));
    }
    Print({.work = "IPC a second client answered busy while a session is served (connect to closed)", .unit = "us",
           .ours = Median(busy) * 1e6});
    Print({.work = "IPC a client's Hello answered after the served session's client closes (busy answers retried)",
           .unit = "us",
           .ours = Median(handoff) * 1e6});
    std::fprintf(stderr, "ipc_bench: busy answers met after the served client's close: %d in %zu rounds\n",
                 busyBeforeHandoff, handoff.size());
  }

  // Throughput of one session with 16 requests in flight, as many as the
  // session runs at once.
  {
    Comparison c{.work = "IPC health requests per second, 1 session, " + std::to_string(kInFlight) +
                         " requests in flight",
                 .unit = "requests/s",
                 .rounds = 5,
                 .per = static_cast<double>(kRoundTrips * 4),
                 .rate = true};
    c.ours = [&] {
      auto client = session(service.pipe);
      pipelined(*client, kRoundTrips * 4, kInFlight);
    };
    c.ours_processes = {service.pid};
    c.peer = "Unix-socket echo";
    c.limit = true;
    c.theirs = [&] {
      EchoClient client(echoPath, requestBytes, responseBytes);
      pipelined(client, kRoundTrips * 4, kInFlight);
    };
    c.theirs_processes = {echo};
    Print(Compare(c));
  }

  ::kill(echo, SIGKILL);
  ::waitpid(echo, nullptr, 0);
  stopService(service);
  return 0;
}
