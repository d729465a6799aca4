// The tunnel engine (as the service runs it: the userspace engine on the
// platform's TUN device) against wireguard-go on both sides, in two network
// namespaces joined by one veth pair that this program makes (as root):
// TCP throughput with iperf3 through each tunnel (1 GiB per round, so the
// CPU column is CPU seconds per GiB: both tunnel processes, iperf3 and the
// commands), and the latency of a first ping after both sides forgot their
// session, which is a handshake and a round trip. Both directions (iperf3
// -R has the far side send), and each beside the plain veth pair, the
// ceiling of any tunnel between the namespaces. And a game's traffic:
// 200-byte UDP datagrams at a steady 3,000 and 20,000 a second each way
// (this program's own paced sender, CLOCK_MONOTONIC stamps in the packets,
// and an echo in the far namespace), over the veth pair and through both
// tunnels in turn: the round trip's p50, p99 and p99.9 each tunnel adds
// over the veth pair's in the same round, the round trips delivered, the
// tunnel processes' CPU per packet carried; and the first game packet
// after both sides forgot their session (a handshake on the way: the
// reset stands for the quiet minute, as in the first-ping row). Beside
// the game rows, their limit, taken in the same rounds at the same rate: a
// pair of threads passing a datagram through a socket pair one way and a
// TUN device back (wakeupMain), half its round trip one wake-up of this
// machine. A round trip through a userspace tunnel wakes four threads more
// than the veth pair's (each side's TUN reader and UDP reader), so four
// wake-ups are the least it can add; the row sets the p50 added against
// them. The TCP rows run one stream and four at once (iperf3 -P 4, 1 GiB
// between them), each against wireguard-go, against the veth pair's own
// one or four streams, and against our engine with one TUN queue a side
// (QB_BENCH_TUN_QUEUES=1, the engine before it read a queue a core),
// started beside ours: what the queues add and what they cost per GiB, in
// the same rounds.
//
// What the profile showed, and what changed (perf record -g and perf stat
// -e context-switches on both engine processes, 16 cores under load 15 to
// 20; GiB/s, CPU s per GiB, medians of 3):
//   before:  a to b 0.137 GiB/s, 14.9 CPU s/GiB; wireguard-go 0.074, 31.2
//            (1.86x). 25k context switches per second per engine;
//            finish_task_switch and the wake-up spin unlock 35 % of the
//            samples, ChaCha20-Poly1305 under 5 %. The TUN device gave one
//            packet per read, so every packet was a wake-up of the reader,
//            every batch of two a wake-up of a worker, and every decrypted
//            packet a write of its own into the kernel's TCP.
//   a batch below 128 packets is sealed and opened on its reader, without
//            waking the pool: a to b 0.158, 10.9 (2.2x wireguard-go).
//   the TUN device takes the kernel's TCP segmentation offload (one read
//            brings a 64 KiB burst, cut into segments in place): 0.34 to
//            0.36, 7.3 (2.4 to 2.6x); still a write per packet at the far
//            side, 5.4x below the veth pair.
//   the decrypted batch is written with the run of one stream's segments
//            merged into one offloaded packet: a to b 0.47, 5.0 CPU s/GiB
//            (wireguard-go 0.083, 29.5: 5.7x at 0.17 of its CPU); b to a
//            0.51, 4.7 (4.1x); the veth pair 1.86 to 1.88, so a tunnel at
//            0.27 to 0.29 of it. A second run under load 20: 0.32 and 0.37
//            GiB/s at 6.2 and 6.1 CPU s/GiB (4.5x and 4.9x wireguard-go at
//            0.18 of its CPU), 0.23 and 0.25 of the veth pair. About 6k
//            context switches per second per engine instead of 25k. First
//            ping after a reset 1.6 to 1.75 ms against wireguard-go's 1.6 to
//            1.76 ms: the same handshake, the spread between runs (1.6 to
//            2.6 ms either side) larger than the difference.
//   A third run: 0.58 and 0.35 GiB/s at 4.6 and 5.8 CPU s/GiB, 0.32 and
//   0.24 of the veth pair. The row against the veth pair moves with the
//   machine's load (0.23 to 0.32), more than ours against wireguard-go.
//   Where the time goes now (perf record -g, both engines): wake-ups
//   (finish_task_switch, the spin unlock after them) 17 %, the copies into
//   and out of the TUN device and the socket 12 %, ChaCha20-Poly1305 and
//   its OpenSSL context calls about 10 %, the segmentation and its
//   checksums 2.5 %, and a strcmp of 2 % whose callers the profile did
//   not resolve (the cipher itself is fetched once).
//   The packet's ChaCha20-Poly1305 context then kept its key between
//   packets (OpenSSL's key set-up took a fifth to a quarter of sealing
//   1,400 bytes) and the TUN device's checksums sum eight bytes at a time
//   (the segmentation 4.5 % of the sender's reader, now 1.4 %). Four runs
//   under load 15 to 26: 0.24 to 0.43 GiB/s at 6.4 to 7.3 CPU s/GiB, 6.1
//   to 8.3x wireguard-go (0.036 to 0.067 GiB/s at 54 to 61 CPU s/GiB, so
//   0.11 to 0.13 of its CPU), 0.19 to 0.28 of the veth pair (1.0 to 1.44
//   GiB/s), 0.25 or more in seven rows of eight. The sender's TUN reader:
//   ChaCha20-Poly1305 42 % (OpenSSL's parameter handling around each
//   message, strcmp among it, 4 %), the kernel 41 % (the copies in and
//   out, and the far side's veth receive, run in the sender's context).
//   Its schedstat while ours ran: 0.64 of a core running and 0.23 waiting
//   on a run queue; the far side's UDP reader 0.43 running and 0.35
//   waiting. At load 20 a third of the engine threads' time is the wait
//   for a core, which the veth pair (all kernel work, in iperf3's own
//   threads) does not pay: the row against the veth pair moves with the
//   load, and gets 7 rounds.
//   The sender's TUN reader sealed a batch and then sent it, and the send
//   runs the far side's UDP receive too (the veth pair delivers in the
//   sender's context): the reader now fills one of two sets of slots while
//   a sender thread sends what was sealed in the other (a batch under 8
//   packets with nothing queued still leaves on the reader, so a ping's
//   answer meets no hand-over). Two runs each way, before and after, on
//   this machine shared with other builds: before 0.21 and 0.22 GiB/s a to
//   b, 0.22 and 0.21 b to a at load 12 to 29 (0.22 and 0.19 of the veth
//   pair); after 0.26 and 0.27, 0.25 and 0.26 at load 29 to 39 (0.25 and
//   0.18), and 0.36 and 0.20, 0.36 and 0.36 at load 8 to 10 (0.17 and
//   0.27), at 7.1 to 8.7 CPU s per GiB (wireguard-go 60 to 62: 6.5 to 8x
//   its throughput at 0.12 to 0.14 of its CPU). Per thread (top -H) while
//   ours ran at load 30: the sender's reader 40 %, its sender thread 16 %,
//   the far side's UDP reader 35 %: no thread of the engines is busy all
//   the time; each waits for a core or for the thread before it, so the
//   rate follows the run queues rather than the work, which the veth
//   pair's kernel-only path does not share. The same engine moved 0.36
//   and 0.20 GiB/s a to b within two minutes of one run, and 0.20 and
//   0.38 in the next (b to a 0.26 and 0.29; 0.28 and 0.22 of the veth
//   pair, load 8 to 10), as it did before (0.24 to 0.43). The row is at
//   goal in some runs, not reliably: the quarter of the veth pair holds
//   on a quiet machine, not at load 10 to 40.
//   Why the rounds differ so much (nstat in each namespace, ss -ti on the
//   sending socket, schedstat and perf trace per thread, at load 13 to
//   27): nothing is lost. No UDP RcvbufErrors or InErrors (the socket's
//   receive buffer is 8 MiB and its queue mostly empty), no drops on
//   either TUN device (500 packets of up to 64 KiB), no retransmissions
//   through the tunnel. The sending socket is held by its congestion
//   window: the namespaces take the host's congestion control, here bbr,
//   which keeps in flight about twice its bandwidth estimate times the
//   smallest round trip it saw (0.11 to 0.42 ms, on the tunnel at rest)
//   plus an allowance for bunched acknowledgements, while the round trip
//   through the tunnel under load is 1 to 12 ms: each of its wake-ups
//   (the TUN reader, its sender thread, the far UDP reader; the far TUN
//   reader and our UDP reader for the acknowledgement) waits for a core.
//   The sender sat with as many segments unacknowledged as its window
//   allowed (558 of 558, 581 of 586) and 1.5 to 3.4 MB not yet sent, and the
//   TUN reader spent a quarter of its time waiting on its sender thread
//   (perf trace: 471 ms of 2 s in 2,691 futex calls, against 103 polls
//   that found the device empty). So a round's rate is a window over a round
//   trip the run queues set, and the window is the allowance bbr
//   estimated on that connection: at load 13 to 15, one after the other,
//   1 GiB went at 0.11 to 0.37 GiB/s with bbr and 0.22 to 0.41 with
//   cubic. The veth pair's acknowledgement comes back within the sender's
//   own send, so its round trip does not grow with the load; it moves
//   with iperf3's share of the cores and with bbr (0.75 to 1.5 GiB/s a to
//   b, 0.9 to 4.7 b to a; 1.15 to 4.0 with cubic).
//   Tried against the engine as it is, the same rounds alternating, each
//   the median of the rounds' ratios (8 to 12 rounds a way, load 15 to
//   27): four sets of slots 1.01 a to b; 256 slots a read (which also
//   spreads the sealing over the pool) 1.08 a to b, 1.00 b to a; sealing
//   spread from 16 packets on 0.78; SCHED_BATCH for the packet threads
//   0.63 (their wake-ups no longer preempt and wait for the tick); a
//   0.1 or 0.3 ms scheduler slice for them (sched_setattr) 0.96 and 1.01
//   a to b, 1.02 and 1.12 b to a; no receive pool 0.86; every set sent
//   on the reader, without the sender thread, 1.28 and 1.14 a to b, 0.89,
//   0.95 and 0.91 b to a; the reader sending a queued set its sender
//   thread had not taken up yet 0.98 and 0.88. None is ahead both ways by
//   more than the rounds' spread, so the engine stays as it was. The
//   rows print, to stderr, the rounds' paired ratios and the congestion
//   control in use; a run at load 12 to 14 with bbr: a to b 0.25 GiB/s
//   at 8.6 CPU s/GiB (4.9x wireguard-go), in the rows against the veth
//   pair 0.19 against 1.27 (0.15, the rounds 0.11 to 0.30); b to a 0.28
//   (5.4x) and 0.18 against 1.10 (0.17, the rounds 0.09 to 0.21).
//   A profile on a quieter machine (load 3; perf record -g on both
//   engines through one 1 GiB transfer, the samples counted per thread):
//   the sender's TUN reader was the stage the others waited for, busy 73 %
//   of the wall time: ChaCha20-Poly1305 43 % of its samples, cutting the
//   burst into segments with their checksums 14 % (most of it stalled on
//   the stores into the slots, whose lines the sender thread had just read
//   on another core), the copies 10 %, the kernel 16 %. Its sender thread
//   was busy a third of the time; the far side's UDP reader two thirds
//   (ChaCha20-Poly1305 41 %, and 22 % its write into the TUN device, which
//   runs the kernel's TCP receive and the acknowledgement it sends). With
//   the sealing moved to the sender thread alone the sender became the
//   stage waited for (perf trace: the reader spent 40 % of its time in
//   futex waits for it) and the rate stayed. Now the reader seals the batch
//   it holds while the sender is busy with the one before and hands over
//   the rest when the sender is free, so that each takes the sealing its
//   other work leaves room for. Alternating rounds in one pair of
//   namespaces (a scratch driver: the veth pair, the engine before and
//   after, 8 rounds a way, iperf3 -n 1G, load 6 to 11, idle 72 to 93 %,
//   steal 0 to 1 %): the engine after at 1.16x and 1.14x the one before
//   (the medians of the rounds' ratios; 0.41 and 0.43 GiB/s against 0.38
//   and 0.39), 0.27 and 0.24 of the veth pair against 0.22 and 0.21; 8
//   more rounds at load 3 to 4.5 (idle 86 to 100 %): 1.20x and 1.15x, 0.55
//   and 0.54 GiB/s against 0.46 and 0.48, 0.32 and 0.26 of the veth pair
//   (1.85 and 1.92 GiB/s) against 0.25 and 0.24. This
//   program's rows, the two engines one after the other at load 6 to 10:
//   a to b 0.46 GiB/s at 6.6 CPU s/GiB (wireguard-go 0.064 at 52: 7.1x),
//   0.29 of the veth pair (the engine before: 0.42 at 6.1, 5.4x; 0.22);
//   b to a 0.28 at 6.7 (4.1x; before 0.25 at 7.5, 6.3x), against the veth
//   pair 0.13 both (0.14 and 0.15 GiB/s against 1.0 and 1.2). A second
//   run of the engine after, at load 4 to 10 with other builds running:
//   a to b 0.27 GiB/s at 7.1 (4.7x), 0.25 of the veth pair; b to a 0.52
//   at 6.3 (5.7x), 0.30 of the veth pair (0.55 against 1.87): a row low
//   in one run is not low in the next, the way does not matter. After
//   the change no engine thread is busy more than 40 %
//   of the time (the TUN reader 35 %, its sender 30 %, the far UDP reader
//   40 %), so what holds the rate is the round trip through the wake-ups,
//   not a thread's work.
//   Tried beside it and left out, no difference beyond the rounds' spread:
//   a writer thread taking the UDP reader's TUN writes (the reader
//   decrypting into one set of receive buffers while the other is
//   written), 1.00 and 1.00 against the same engine without it; a
//   segment's payload copied and summed in one pass, its share of the
//   reader unchanged at 14 %. The packet's cipher: OpenSSL's kept context
//   seals 1,420 bytes in 1.2 to 1.45 us, libsodium's in 1.8 to 1.9 us (it
//   is ahead below about 200 bytes: 0.35 against 0.6 us at 64); about
//   0.45 us of OpenSSL's is its cost per message (the parameter handling,
//   strcmp among it), of which calling the provider's functions directly
//   saves 0.15 us, 12 % of a seal.
//
// The first ping after a reset: 31 rounds each way, ours and wireguard-go
// in turn, medians, and the ratio of the two pings of one round (the same
// moment of the machine) between its 10th and 90th percentiles.
//   before:  a to b 1.77 ms, b to a 1.91 ms; wireguard-go 1.63 and 1.73
//            (0.92x, 0.91x; the round's ratio 0.76 to 1.30). Most of it
//            was the key agreement: OpenSSL imported the private key for
//            every X25519 and computed its public key again, so one shared
//            secret took 115 to 135 us against libsodium's 40 to 50, and
//            the handshake made 10 of them and 2 key pairs on its way,
//            where wireguard-go makes 8, with the static keys' secret made
//            once. And the responder delivered the packet that confirms its
//            session before promoting it: the echo reply the kernel writes
//            back at once found no session, was staged and waited for the
//            promotion, or started a handshake of its own.
//   libsodium's X25519, each peer's static-static secret made when the
//            peer or the key is set, the responder's session promoted
//            before the confirming packet is delivered: 1.09 and 1.06 ms
//            against 1.91 and 1.84 (1.75x, 1.74x; the round's ratio 1.53 to
//            2.37) at load 5; at load 22, 1.11 and 1.05 against 1.90 and
//            1.82 (1.71x, 1.73x; the round's ratio 0.96 to 3.28, median
//            1.83 and 1.90).
//   Where the time goes now: the 8 X25519 on the way (2 at the
//   initiator's start, 4 at the responder, 2 at the initiator's end) about
//   0.35 ms, the same count as wireguard-go's; the rest is seven wake-ups
//   (each side's TUN and UDP readers, twice over, and ping itself) and the
//   kernel's path. What is left to take is making ephemeral key pairs
//   before they are needed (2 of the 8).
//   With the TUN reader's sender thread (above), at load 8 to 10: 1.53 and
//   1.39 ms against wireguard-go's 2.73 and 2.37 (1.78x, 1.71x; the
//   round's ratio 1.06 to 3.17 and 1.00 to 2.55 between its 10th and 90th
//   percentiles); before it, at load 11, 1.20 and 1.27 against 2.72 and
//   2.27 (2.27x, 1.79x). A reading of 0.70 to 1.26 is the spread of single
//   rounds, not of the medians: ours is at least as fast in nine rounds of
//   ten.
//
// The outer UDP socket already segments and coalesces (UDP_SEGMENT on the
// send of a run of equal-size datagrams to one peer, UDP_GRO on the
// receive; wireguard/io_linux.cpp): strace on the sending engine during a
// transfer shows sendmmsg messages of 20 to 44 datagrams of 1,452 bytes
// with a UDP_SEGMENT control message, and the receive's UDP_GRO control
// message, so the bulk rows above were measured with both. What changed
// beside it: a run the kernel refuses to segment (EMSGSIZE where the
// path's MTU is below the datagrams', EIO, EINVAL) now goes out datagram
// by datagram; it was dropped whole, and on a path of a smaller MTU every
// run of a bulk transfer was. This kernel (7.3) segments in software where
// the device has no checksum offload, so the EIO case does not arise here.
// Two runs under load 24 to 40 (ratios within a run only): a to b 0.18
// GiB/s at 6.6 and 7.7 CPU s/GiB, 7.4x and 8.7x wireguard-go (0.12 of its
// CPU both), 0.10 and 0.11 of the veth pair (0.17 to 0.19 against 1.6 to
// 1.8); b to a 0.15 and 0.31 at 7.1 (6.8x and 7.2x, 0.13 of its CPU), 0.14
// and 0.12 of the veth pair (0.22 to 0.26 against 1.87 to 1.89). The
// quarter and more of the veth pair of quieter runs (above) does not hold
// at this load, and half of it is not reached; the CPU per GiB holds the
// fifth of wireguard-go's.
//
// Game traffic, three runs under load 20 to 40 (ratios within a run only;
// medians of 1, 3 and 5 rounds):
//   3,000 packets/s: ours adds 113 to 149 us at p50 (wireguard-go 336 to
//   499), 3.1 to 7.3 ms at p99 (wireguard-go 5.3 to 9.6 ms) over the veth
//   pair's 0.35 to 0.39 ms, nothing lost either side; the tunnel's CPU 55
//   to 68 us per packet carried (both engines), wireguard-go 139 to 158:
//   2.2x to 2.6x its packets a second at its CPU.
//   20,000 packets/s: ours adds 0.59 to 1.6 ms at p50 and 5.1 to 11.7 ms
//   at p99 (wireguard-go 5.3 to 22 ms and 21 to 75 ms, losing 2.6 to 23 %
//   of the round trips); ours loses none; 22 to 25 us of CPU per packet
//   (wireguard-go 31 to 38 per packet sent, 47 per packet carried: 1.3x
//   to 1.9x). The veth pair's own p99 at this load is 4.3 to 5.2 ms: the
//   tail is the machine's run queues. The goals (p99 added at most 50 us
//   at 20,000 a second, 3x wireguard-go's packets at its CPU) are not met
//   here; no loss is.
//   First game packet after a reset: 1.15 to 1.55 ms against
//   wireguard-go's 2.1 to 3.1 ms (1.7x to 2.0x).
//   Where the time goes (perf record -g on both engines, 10 s at 3,000 and
//   20,000 a second): four threads busy (each side's TUN and UDP readers),
//   all of it the kernel's per-packet path, each packet a wake-up of the
//   thread after it: the waking (sock_def_readable's spin unlock) and
//   finish_task_switch 16 %, poll on the device and the waker 8 to 11 %
//   (do_sys_poll, __fget_files, tun_chr_poll, udp_poll), sendmmsg 22 % of
//   it the far side's veth and UDP receive run in the sender's context,
//   the TUN reads 8 %; ChaCha20-Poly1305 and its OpenSSL context calls
//   under 3 % at 200 bytes. Each packet one way is poll, read, read
//   (EAGAIN), sendmmsg at the sender, poll, recvmmsg, writev at the
//   receiver, and two wake-ups; at this load each wake-up waits for a core
//   (the veth pair's path has two wake-ups a round trip, the tunnel's six).
//   Tried and left out: an epoll set held by the UDP socket (its
//   descriptor and the waker, made once) in place of a poll of the two per
//   wait, to save poll's look-ups and wait-queue set-up. The old and new
//   engine alternating, two runs each at load 22 to 30, ours' CPU per
//   packet against wireguard-go's: before 2.57 and 2.63x at 3,000 a
//   second, 1.72 and 1.92x at 20,000; with epoll 2.24 and 2.21x, 1.76 and
//   1.87x. No gain beyond the runs' spread (epoll's wake-up goes through
//   its own callback, in the sender's context, what poll saved at the
//   wait). What is left is fewer threads between the socket and the
//   device for small packets (each a wake-up and a wait for a core); it
//   would not move the tail, which is the run queues'.
//
//   A profile of the game rows at load 20 (this machine shared with other
//   builds and a virtual machine: 25 % idle, 8 % steal; perf record -g,
//   perf stat --per-thread and each thread's schedstat, both engines, two
//   rounds of each rate): each engine's TUN and UDP readers woke 32,000
//   to 34,000 times and waited on a run queue 53 to 73 us a wake-up on
//   average (1.8 to 2.4 s waiting against 1.4 to 1.6 s running). The
//   sender thread woke 1,700 times and waited 410 us each time on
//   average: a game's datagrams bunched behind a late wake-up made eight
//   or more in one read, which went to it, one wake-up more in their way.
//   And this program's engine processes woke every 5 ms to look at a flag
//   (6,200 wake-ups, 0.35 s of CPU counted as the tunnel's, 2 % of a
//   round's). In the samples: waking the next thread (the spin unlock in
//   sock_def_readable, the far side's receive running in the sender's
//   context) 15 %, finish_task_switch 7.6 %, poll with its wait queues
//   8 %, ChaCha20-Poly1305 under 2 %.
//   Now the reader keeps a batch by its bytes to seal (under eight full
//   packets' worth: some fifty game datagrams) rather than by its count,
//   and the engine processes here wait for their signals in sigwaitinfo.
//   In the same rows the sender threads then woke under 100 times. The
//   engine before and after in turn (a run each, then the after again,
//   load 20 to 21; the round trip ours adds over the veth pair, CPU per
//   packet against wireguard-go's): at 20,000 a second p50 7.7 ms before,
//   5.0 and 2.0 ms after; p99 33 ms before, 23 and 10 ms after (the veth
//   pair's own p99 0.5 to 11 ms in these runs); CPU per packet 21.0 us
//   (2.5x wireguard-go) before, 21.7 and 24.2 us (2.4x, 2.1x) after; at
//   3,000 a second p50 0.82 ms before, 0.45 and 0.12 ms after, p99 7.0
//   ms before, 6.2 and 3.0 after, 58, 49 and 60 us per packet (2.1x,
//   2.5x, 2.6x). Nothing lost by ours in any run; wireguard-go lost 7 to
//   10 % of the round trips at 20,000 a second. Both runs after are ahead
//   of the one before in latency (one run before is little to judge by at
//   this spread), the CPU per packet the same within the runs' spread.
//   Tried and left out: the packet threads asking for the kernel's
//   shortest slice (sched_setattr, 0.1 ms, so that their wake-ups preempt
//   a longer-running thread rather than queue behind it), three runs
//   beside the above: 20,000 a second p99 added 19.3, 5.2 and 18.5 ms,
//   CPU per packet at 3,000 a second 57 to 73 us (without it 49 to 60):
//   no gain beyond the spread, and more CPU. And waiting by spinning: at
//   20,000 a second a packet comes every 50 us each way, and a spin that
//   bridges that keeps four reader threads on a core all the time, four
//   cores for 40,000 packets a second, 100 us a packet: four times ours
//   today, twice wireguard-go's, where the goal is a third of its CPU; on
//   a shared machine a spinning thread is preempted all the same, so it
//   would not hold the tail either.
//   What the limit is: a packet one way is one wake-up on each side (the
//   TUN reader, the far UDP reader), each a poll, a read or receive, and
//   a send or write, none of which a single packet can batch; the 21 to
//   26 us of CPU per packet (both engines) is that path in the kernel,
//   the wake-ups the largest part, and wireguard-go's 50 to 53 us is the
//   same path with its runtime's scheduling on top: 2.0x to 2.5x, not 3x.
//   The round trip through the tunnel has four wake-ups more than the
//   veth pair's two, each a wait on a run queue of 20 to 70 us on average
//   at load 20 and milliseconds at its tail: the 50 us of added p99 asked
//   for is the wake-up latency of an idle machine, which this was not in
//   any of these runs.
//
//   This program whole with the engine after, then its TCP rows with the
//   engine before, one after the other at load 34 to 42: the game rows at
//   3,000 a second add 0.15 ms at p50 (wireguard-go 0.57), 4.6 ms at p99
//   (10.7), 67 us of CPU per packet against 147 (2.2x); at 20,000 a second
//   3.0 ms at p50 (wireguard-go 19.9), 24 ms at p99 (54), 22 us per packet
//   against 50 (2.3x), and ours delivered 0.9995 of the round trips (the
//   median round's: 31 of 60,000 lost), wireguard-go 0.81. At that load a
//   stall of the TUN reader longer than its device's queue (500 packets,
//   25 ms at 20,000 a second; ours' round trip's p99.9 was 36 ms)
//   drops what comes in the meantime, the likely place of the loss (not
//   caught in the act: ours' device counters were not read in that run),
//   which the quieter runs above never reached; wireguard-go's device
//   counted such drops (41 on its far side) in the next run. A
//   second run of the game rows alone (load 38, 2 rounds) lost none. The
//   first game packet after a reset 1.50 and 1.45 ms against 2.33 and 2.28
//   (1.55x, 1.57x); the first ping 1.33 and 1.23 ms against 2.10 and 2.11.
//   TCP, a to b and b to a: after 0.16 and 0.13 GiB/s at 7.7 and 8.2 CPU s
//   per GiB (7.1x and 5.8x wireguard-go, 0.12 and 0.13 of its CPU), 0.11
//   and 0.09 of the veth pair (0.17 and 0.14 against 1.57 and 1.50);
//   before, minutes later, 0.18 and 0.18 at 8.1 and 8.3 (6.4x both, 0.13
//   of its CPU), 0.12 both of the veth pair; and at the start of the
//   session (load 8 to 22) 0.23 and 0.25 at 9.9 and 8.3, 0.12 and 0.11 of
//   the veth pair. The bulk path is the same before and after (a batch of
//   full-size packets is handed over as it was), so this is the spread of
//   the load, not the change. The CPU per GiB holds the fifth of
//   wireguard-go's; the half of the veth pair is not reached at this load,
//   for the reason above: the rate is bbr's window over a round trip the
//   run queues set (a wake-up waited 20 to 70 us on average here, and
//   each of the five in a segment's round trip through the tunnel waits),
//   which the veth pair, whose acknowledgement comes back within the
//   sender's own send, does not pay.
//
//   A profile of the bulk rows both ways (perf stat per thread and perf
//   record -g --call-graph dwarf on both engines, 2.5 s inside each of
//   ours' rounds, load 9 to 20). A to b at load 9 to 14: the far side's
//   UDP reader was the busiest stage, 0.84 of a core (1,100 switches a
//   second); the sender's TUN reader 0.69 and its sender thread 0.71;
//   the far receive pool's eight workers 0.07 each, each woken 350 times
//   a second, as every coalesced receive (several hundred datagrams) at 64
//   a worker woke the whole pool. The far UDP reader's samples: its write
//   into the TUN device 41 % (the kernel's TCP receive, with the wake-up
//   of iperf3 14 %), its own share of the decryption 32 %, the receive 11
//   %, waking the pool's workers 7 %. The TUN reader: sealing 40 % (the
//   cipher context's per-message set-up 6 % of it), the device's reads
//   and cutting the burst into segments 36 %, waking its sender thread 9
//   %; the sender thread: sealing 45 %, sendmmsg 41 % (the far side's veth
//   and UDP receive with its coalescing run in it), waking the reader 7
//   %. Nothing on a packet thread allocates per packet: malloc is under 1
//   % of each, all of it the kernel's buffers for a send or a write. B to
//   a at load 20: no engine thread above 0.43 of a core (the sender's TUN
//   reader 0.27 to 0.32, its sender 0.29 to 0.35, the far UDP reader 0.34
//   to 0.43), so that way the rate is the round trip's, as above.
//   Tried and left out: waking at most two of the receive pool's workers
//   for a batch however large (the rest of the decryption on the reader).
//   This program's TCP rows, the engine with it and without in turn, two
//   runs each at load 21 to 36: with it a to b 0.28 and 0.16 GiB/s at 8.2
//   and 7.2 CPU s/GiB (10.4x and 7.5x wireguard-go), b to a 0.15 and 0.16
//   at 7.7 both (7.5x, 7.3x), 0.10 to 0.12 of the veth pair; without it
//   a to b 0.20 and 0.15 at 8.7 and 7.8 (6.1x, 7.9x), b to a 0.15 and
//   0.16 at 7.7 and 7.5 (7.2x, 7.4x), 0.10 to 0.11 of the veth pair. The workers woke half as often
//   (155 to 160 times in 2 s each against 280 to 300, at the same rate),
//   and the far UDP reader took what they no longer did (0.34 to 0.36 of
//   a core against 0.24 to 0.28): the CPU per GiB and the rate the same
//   within the runs' spread. What holds the row: on a quieter machine the
//   far UDP reader, whose write into the TUN device (the kernel's TCP
//   receive) is 41 % of it and cannot overlap its next receive without a
//   hand-over (a writer thread, above: no gain); under load the round
//   trip through the wake-ups (above). The CPU per GiB holds the fifth of
//   wireguard-go's in every run (7.2 to 9.3 against 60 to 72: 0.11 to
//   0.15 of it); the half of the veth pair was not reached at this load.
//   The game rows at 20,000 a second in the same session (load 36 to 40,
//   2 rounds, perf stat and perf record -g on both engines in ours'):
//   each side's TUN and UDP readers woke 2,200 to 8,000 times a second,
//   none above 0.28 of a core; in the samples the TUN device's reads and
//   writes 23 and 22 % (the far side's UDP and TCP paths run in them),
//   sendmmsg 12 %, poll 8 %, finish_task_switch 6 %, sealing and opening
//   10 and 8 % (the cipher context's per-message set-up 5.6 %: at 200
//   bytes the set-up, not the bytes), no allocation of ours. Ours added
//   4.3 ms at p50 and 8.4 ms at p99 over the veth pair's (whose own p99
//   was 15 ms), lost 0.04 %, at 20.8 us of CPU per packet against
//   wireguard-go's 50.1 (2.4x; it added 55 ms and 146 ms and lost 42 %);
//   at 3,000 a second 139 us and 4.3 ms added, nothing lost, 51 us per
//   packet against 119 (2.3x); the first game packet after a reset 1.61
//   and 1.39 ms against 2.38 and 2.22. The tail is the run queues' at this
//   load, as above; 50 us of added p99 is not within reach of any change
//   in the engine here.
//   On a quiet machine (bench/run whole, load about 2, medians of the
//   rounds): TCP a to b 0.75 GiB/s at 5.1 CPU s/GiB (wireguard-go 0.087 at
//   64), 0.46 of the veth pair's 1.50 in its own rounds; b to a 0.65 at
//   5.5 (wireguard-go 0.10 at 55), 0.49 of 1.52. The game rows: at 3,000
//   a second ours adds 249 us at p50 and 404 us at p99 (wireguard-go 409
//   and 662), at 20,000 a second 231 and 836 us (399 and 1,878), nothing
//   lost by either, 100 and 38 us of CPU per packet carried against 235
//   and 90 (2.3x and 2.4x); the veth pair's own round trip 101 and 85 us
//   at p50, 183 and 356 us at p99. The first game packet after a reset
//   2.05 and 2.24 ms against 3.26 and 3.22. So even idle, the four
//   wake-ups a round trip takes beyond the veth pair's two are the added
//   latency (about 60 us each at p50) and its tail the longest wait of
//   any of them, which no change to the per-packet work reaches; the
//   CPU per packet is the kernel's TUN and UDP paths around two system
//   calls a packet a side, which wireguard-go pays as well.
//
//   The limit row, three runs of the game rows alone (QB_BENCH_ONE_ROUND=1,
//   load 26 to 40 from other engineers' builds, the third under perf and
//   strace: not quiet figures): one wake-up 8 to 13 us at p50 (p99 17 to
//   32), so four wake-ups 44 to 51 us at 3,000 a second and 33 to 41 at
//   20,000, against ours' 113 to 138 and 301 to 409 us added at p50
//   (wireguard-go 234 to 333 and 5,570 to 12,780); ours lost nothing,
//   wireguard-go up to 11 % at 20,000; ours' CPU per packet 53 to 72 us
//   against 143 to 173 at 3,000 a second, 30 to 33 against 47 to 49 at
//   20,000 (1.5x to 3.0x below wireguard-go's, not 3x at both). What
//   holds ours above the four wake-ups, per thread at 3,000 a second
//   (/proc schedstat of each engine thread, strace -c, perf record -g):
//   each side's TUN and UDP readers woke 2,500 to 3,200 times a second,
//   waited 6 to 16 us on a run queue a slice (the pair's own wake-up) but
//   ran 25 to 33 us a wake-up, where the pair spends about 16 us of CPU a
//   wake-up. The system calls of a packet: poll, read, read (EAGAIN: how
//   the reader learns the queue is empty), sendmmsg on the TUN reader,
//   poll, recvmmsg, writev on the UDP reader; sealing and opening run inline on
//   the thread that read the packet (the sender thread woke 31 times a
//   second at 20,000 a second, for reads that bunched past its threshold).
//   The samples are the kernel's: waking the next thread (the spin unlock
//   in sock_def_readable, the far side's veth and UDP receive run in the
//   sender's send) 12 %, finish_task_switch 7 %, poll and its descriptor
//   look-ups 10 %. At 20,000 a second the readers were preempted 1,000 to
//   9,600 times a second by the builds beside them, which the idle pair
//   is not.
//
//   tunnel_bench [tcp|ping|game]       (bench/run tunnel_bench: all)
//   tunnel_bench --engine <args...>    one side of our tunnel (started by the bench itself)
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/time/clock.h"
#include "harness.h"
#include "base/metrics/metrics.h"
#include "platform/netlink/tun_device.h"
#include "tunneltransport/engine/engine.h"
#include "tunneltransport/engine/tun_packet_device.h"
#include "tunneltransport/wgengine/wg_engine.h"
#include "tunneltransport/wireguard/tunnel.h"

namespace qb::bench {
namespace {

namespace wg = tunneltransport::wireguard;

std::atomic<bool> gStop{false};

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) Fatal("popen " + cmd);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) Fatal(cmd + ": " + out);
  return out;
}

wg::Key keyOf(const std::string& hex) {
  auto b = encoding::HexDecode(hex);
  if (!b || b->size() != 32) Fatal("bad key " + hex);
  wg::Key k;
  std::memcpy(k.data(), b->data(), 32);
  return k;
}

void enterNamespace(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) Fatal("setns " + ns);
  ::close(fd);
}

std::int64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A game's packet: its sequence number and the sender's CLOCK_MONOTONIC at
// the send, then padding to the packet's size.
struct GameHeader {
  std::uint64_t seq;
  std::int64_t sent_ns;
};

// The far side of the game traffic: every datagram back to its sender,
// until SIGTERM.
int udpEchoMain(int argc, char** argv) {
  if (argc != 4) Fatal("--udp-echo <ns> <port>");
  enterNamespace(argv[2]);
  struct sigaction sa{};
  sa.sa_handler = [](int) { gStop = true; };
  ::sigaction(SIGTERM, &sa, nullptr);  // no SA_RESTART: the receive returns
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int buf = 4 << 20;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[3])));
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fatal("udp echo: bind");
  std::printf("ready\n");
  std::fflush(stdout);
  char packet[2048];
  while (!gStop) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(s, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    ::sendto(s, packet, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  return 0;
}

// The near side: <count> datagrams of <size> bytes at <pps> a second, on a
// fixed schedule (a send late by the scheduler goes at once, the schedule
// kept), each echo's round trip from the time in its packet. Prints
// "result <sent> <received> <p50> <p99> <p99.9> <max>", in nanoseconds.
int udpSendMain(int argc, char** argv) {
  if (argc != 8) Fatal("--udp-send <ns> <address> <port> <pps> <count> <size>");
  enterNamespace(argv[2]);
  const long pps = std::stol(argv[5]), count = std::stol(argv[6]);
  const std::size_t size = std::max<std::size_t>(std::stoul(argv[7]), sizeof(GameHeader));
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int buf = 4 << 20;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  timeval tv{.tv_sec = 0, .tv_usec = 20'000};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[4])));
  if (s < 0 || ::inet_pton(AF_INET, argv[3], &to.sin_addr) != 1 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    Fatal("udp send: connect");
  }
  // The sleeps between sends are 50 us at 20,000 a second: no slack on
  // the timer.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::vector<std::int64_t> rtt(static_cast<std::size_t>(count), -1);
  std::atomic<long> received{0};
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    char packet[2048];
    while (!done) {
      ssize_t n = ::recv(s, packet, sizeof packet, 0);
      const std::int64_t now = monotonicNs();
      if (n < static_cast<ssize_t>(sizeof(GameHeader))) continue;
      GameHeader h;
      std::memcpy(&h, packet, sizeof h);
      if (h.seq >= rtt.size() || rtt[h.seq] >= 0) continue;
      rtt[h.seq] = now - h.sent_ns;
      received.fetch_add(1, std::memory_order_release);
    }
  });
  std::vector<char> packet(size, 'g');
  const std::int64_t period = 1'000'000'000 / std::max(pps, 1L);
  const std::int64_t start = monotonicNs() + 1'000'000;
  for (long i = 0; i < count; ++i) {
    const std::int64_t at = start + i * period;
    const timespec ts{.tv_sec = at / 1'000'000'000, .tv_nsec = at % 1'000'000'000};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    const GameHeader h{.seq = static_cast<std::uint64_t>(i), .sent_ns = monotonicNs()};
    std::memcpy(packet.data(), &h, sizeof h);
    ::send(s, packet.data(), packet.size(), 0);
  }
  // Stragglers: a second, or five for a lone packet (a handshake first).
  const std::int64_t grace = monotonicNs() + (count == 1 ? 5'000'000'000 : 1'000'000'000);
  while (received.load(std::memory_order_acquire) < count && monotonicNs() < grace) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  done = true;
  receiver.join();
  std::vector<double> got;
  for (std::int64_t r : rtt) {
    if (r >= 0) got.push_back(static_cast<double>(r));
  }
  const double max = got.empty() ? 0 : *std::max_element(got.begin(), got.end());
  std::printf("result %ld %zu %.0f %.0f %.0f %.0f\n", count, got.size(), Quantile(got, 0.5), Quantile(got, 0.99),
              Quantile(got, 0.999), max);
  return 0;
}

// The wake-up latency of this machine, the limit of any userspace tunnel
// (a packet one way wakes one thread on each side): two threads pass a
// datagram round, one way through a socket pair (the far thread blocked in
// its receive, as a tunnel's UDP reader is), back through a TUN device (a
// UDP send routed to it, the near thread waiting in poll on it, as a
// tunnel's TUN reader does). A round trip is two wake-ups and the system
// calls around them, nothing else. <count> round trips at <pps> a second
// on the game rows' schedule; prints what --udp-send prints.
int wakeupMain(int argc, char** argv) {
  if (argc != 5) Fatal("--wakeup <ns> <pps> <count>");
  enterNamespace(argv[2]);
  const long pps = std::stol(argv[3]), count = std::stol(argv[4]);
  const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "qbwake0", IFNAMSIZ - 1);
  if (tun < 0 || ::ioctl(tun, TUNSETIFF, &ifr) != 0) Fatal("wakeup: open the TUN device");
  // No IPv6 on the device: its router solicitations would be read as the
  // datagrams' way back.
  run("ip netns exec " + std::string(argv[2]) + " sysctl -q -w net.ipv6.conf.qbwake0.disable_ipv6=1");
  run("ip -n " + std::string(argv[2]) + " addr add 10.94.0.1/24 dev qbwake0 && ip -n " + std::string(argv[2]) +
      " link set qbwake0 up");
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) Fatal("wakeup: socketpair");
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "10.94.0.2", &to.sin_addr);
  if (udp < 0 || ::connect(udp, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Fatal("wakeup: connect");
  // The far thread: each datagram of the pair out to the TUN device; an
  // empty one ends it.
  std::thread far([&] {
    char packet[256];
    for (;;) {
      const ssize_t n = ::recv(pair[1], packet, sizeof packet, 0);
      if (n <= 0) return;
      ::send(udp, packet, static_cast<std::size_t>(n), 0);
    }
  });
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::vector<double> got;
  got.reserve(static_cast<std::size_t>(count));
  const std::int64_t period = 1'000'000'000 / std::max(pps, 1L);
  const std::int64_t start = monotonicNs() + 1'000'000;
  std::uint8_t packet[2048];
  for (long i = 0; i < count; ++i) {
    const std::int64_t at = start + i * period;
    const timespec ts{.tv_sec = at / 1'000'000'000, .tv_nsec = at % 1'000'000'000};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    const GameHeader h{.seq = static_cast<std::uint64_t>(i), .sent_ns = monotonicNs()};
    ::send(pair[0], &h, sizeof h, 0);
    // Back as an IPv4 UDP packet (20-byte header, no options, then the
    // UDP header) to the address beyond the device; a second's silence is
    // a loss.
    for (;;) {
      pollfd p{.fd = tun, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      const ssize_t n = ::read(tun, packet, sizeof packet);
      if (n < static_cast<ssize_t>(28 + sizeof h) || packet[0] != 0x45 || packet[9] != 17) continue;
      GameHeader back;
      std::memcpy(&back, packet + 28, sizeof back);
      if (back.seq != h.seq) continue;
      got.push_back(static_cast<double>(monotonicNs() - back.sent_ns));
      break;
    }
  }
  ::send(pair[0], "", 0, 0);
  far.join();
  const double max = got.empty() ? 0 : *std::max_element(got.begin(), got.end());
  std::printf("result %ld %zu %.0f %.0f %.0f %.0f\n", count, got.size(), Quantile(got, 0.5), Quantile(got, 0.99),
              Quantile(got, 0.999), max);
  return 0;
}

// One side of our tunnel: enters the namespace, starts the engine the
// service runs (on the platform's TUN device, with its inbound filter) with
// one peer, and runs until SIGTERM; SIGUSR1 makes it forget the session.
int engineMain(int argc, char** argv) {
  namespace engine = tunneltransport::engine;
  if (argc != 10) Fatal("--engine <ns> <tun> <private hex> <peer public hex> <port> <peer endpoint> <address/24> <peer /32>");
  std::string tun = argv[3];
  enterNamespace(argv[2]);
  // The signals are taken by sigwaitinfo below, not by handlers: a loop
  // polling a flag woke every few milliseconds, and its CPU counted in the
  // tunnel's.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &wanted, nullptr);  // before the engine's threads, which inherit it
  // The service's queues, unless the row measures another count.
  const char* queues = std::getenv("QB_BENCH_TUN_QUEUES");
  auto dev = platform::CreateTunDevice(tun, 1420, "QuillBrook bench",
                                       queues ? std::stoul(queues) : wg::DefaultTunQueues());
  if (!dev) Fatal("create tun: " + dev.error().Message());
  using Device = engine::TunPacketDevice<platform::TunDevice>;
  auto started = tunneltransport::wgengine::Start(SystemClockInstance(),
                                                  {.Device = std::make_shared<Device>(std::move(*dev)),
                                                   .Bus = std::make_shared<engine::EventBus>(),
                                                   .Health = std::make_shared<engine::HealthTracker>(),
                                                   .Metrics = std::make_shared<metrics::InMemory>(),
                                                   .ListenPort = static_cast<std::uint16_t>(std::stoi(argv[6]))});
  if (!started) Fatal("start engine: " + started.error().Message());
  engine::Engine& e = **started;
  const wg::Key priv = keyOf(argv[4]), peerKey = keyOf(argv[5]);
  const std::string address = argv[8];
  const netip::Prefix self = netip::ParsePrefix(address.substr(0, address.find('/')) + "/32").value();
  const netip::Prefix peerPrefix = netip::ParsePrefix(argv[9]).value();
  e.SetPeerConfigLookup([peerKey, peerPrefix](const engine::Key& k) -> std::optional<std::vector<netip::Prefix>> {
    if (k == peerKey) return std::vector{peerPrefix};
    return std::nullopt;
  });
  const engine::Node selfNode{.NodeKey = crypto::X25519PublicKeyFromPrivate(priv).value(), .Addresses = {self}};
  e.SetSelfNode(selfNode);
  e.SetPacketFilter({.Rules = {{.Protocols = {1, 6, 17}, .Sources = {peerPrefix}, .Destination = self}}, .LocalNets = {self}});
  e.Connection()->SetNetworkMap({.Self = selfNode,
                                 .Peers = {{.NodeKey = peerKey,
                                            .Addresses = {peerPrefix},
                                            .AllowedIPs = {peerPrefix},
                                            .Endpoints = {netip::ParseAddrPort(argv[7]).value()}}}});
  e.SyncDevicePeer(peerKey);
  if (Error err = e.Reconfig({.PrivateKey = engine::HoldPrivateKey(priv), .Addresses = {self}}, {.LocalAddrs = {self}}, {})) {
    Fatal("configure engine: " + err.Message());
  }
  if (Error err = e.TunnelWrapper()->Start()) Fatal("start packet flow: " + err.Message());
  run("ip addr add " + address + " dev " + tun);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const int sig = ::sigwaitinfo(&wanted, nullptr);
    if (sig == SIGTERM) break;
    if (sig != SIGUSR1) continue;
    e.Reset();
    e.SyncDevicePeer(peerKey);
    std::printf("reset\n");
    std::fflush(stdout);
  }
  const Error err = e.Stop();
  e.Close();
  return err ? 1 : 0;
}

struct Keys {
  std::string priv_hex, pub_hex, priv_b64, pub_b64;
};

Keys newKeys() {
  auto k = crypto::X25519PrivateKey::Generate().value();
  Keys out;
  out.priv_hex = encoding::HexEncode(k.Bytes());
  out.pub_hex = encoding::HexEncode(k.PublicKey());
  out.priv_b64 = encoding::StdEncoding.Encode(k.Bytes());
  out.pub_b64 = encoding::StdEncoding.Encode(k.PublicKey());
  return out;
}

// A child whose standard output we read line by line until `want`.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child spawn(const std::vector<std::string>& args, const std::string& want) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) Fatal("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  Child c{pid, ::fdopen(pipefd[0], "r")};
  char line[256];
  while (std::fgets(line, sizeof line, c.out)) {
    if (std::string(line).rfind(want, 0) == 0) return c;
  }
  Fatal("child " + args[0] + " did not say " + want);
}

void waitLine(Child& c, const std::string& want) {
  char line[256];
  while (std::fgets(line, sizeof line, c.out)) {
    if (std::string(line).rfind(want, 0) == 0) return;
  }
  Fatal("child did not say " + want);
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

// The round-trip time a ping printed, in seconds.
double pingTime(const std::string& out) {
  std::smatch m;
  static const std::regex re("time=([0-9.]+) ms");
  if (!std::regex_search(out, m, re)) Fatal("no ping time in: " + out);
  return std::stod(m[1]) / 1000;
}

int benchMain(const char* self, const std::string& only) {
  if (::geteuid() != 0) Fatal("tunnel_bench needs root for its network namespaces");
  std::string id = std::to_string(::getpid());
  std::string a = "qbtba" + id, b = "qbtbb" + id;
  // Static, so that Fatal's exit also stops the processes and removes the
  // namespaces.
  static struct Cleanup {
    std::vector<std::string> namespaces;
    std::vector<pid_t> pids;
    ~Cleanup() {
      for (pid_t p : pids) stop(p);
      for (const auto& n : namespaces) std::system(("ip netns del " + n + " 2>/dev/null").c_str());
    }
  } cleanup;
  cleanup.namespaces = {a, b};
  Shell("ip netns add " + a + " && ip netns add " + b);
  Shell("ip -n " + a + " link add va type veth peer name vb netns " + b);
  Shell("ip -n " + a + " addr add 172.30.9.1/24 dev va && ip -n " + b + " addr add 172.30.9.2/24 dev vb");
  for (const auto& [ns, dev] : {std::pair{a, "va"}, std::pair{b, "vb"}}) {
    Shell("ip -n " + ns + " link set lo up && ip -n " + ns + " link set " + dev + " up");
  }

  // One of our engines a side, on the TUN device tun, ports 5100<first> and
  // the next, the tunnel's network 10.<net>.0.0/24.
  Keys ka = newKeys(), kb = newKeys();
  auto engines = [&](const std::string& tun, int first, const std::string& net) {
    const std::string pa = std::to_string(51000 + first), pb = std::to_string(51001 + first);
    Child ea = spawn({self, "--engine", a, tun, ka.priv_hex, kb.pub_hex, pa, "172.30.9.2:" + pb,
                      "10." + net + ".0.1/24", "10." + net + ".0.2/32"},
                     "ready");
    cleanup.pids.push_back(ea.pid);
    Child eb = spawn({self, "--engine", b, tun, kb.priv_hex, ka.pub_hex, pb, "172.30.9.1:" + pa,
                      "10." + net + ".0.2/24", "10." + net + ".0.1/32"},
                     "ready");
    cleanup.pids.push_back(eb.pid);
    return std::pair{ea, eb};
  };
  // Ours: 10.91.0.0/24 on ports 51001/51002.
  auto [oa, ob] = engines("qbt0", 1, "91");
  // Ours with one TUN queue (one pipeline a side), as the engine was before
  // it read a queue a core: 10.93.0.0/24 on ports 51003/51004, for the rows
  // that weigh the queues against it in the same rounds.
  ::setenv("QB_BENCH_TUN_QUEUES", "1", 1);
  auto [oc, od] = engines("qbt1", 3, "93");
  ::unsetenv("QB_BENCH_TUN_QUEUES");

  // Theirs: wireguard-go, 10.92.0.0/24 on ports 52001/52002.
  Keys wa = newKeys(), wb = newKeys();
  ScratchDir dir;
  std::vector<pid_t> wgpids;
  // Interface names differ: wireguard-go's control sockets share one folder
  // across namespaces.
  for (const auto& [ns, dev, me, peer, port, peer_ep, addr, peer_ip] :
       {std::tuple{a, "wgta", wa, wb, "52001", "172.30.9.2:52002", "10.92.0.1/24", "10.92.0.2/32"},
        std::tuple{b, "wgtb", wb, wa, "52002", "172.30.9.1:52001", "10.92.0.2/24", "10.92.0.1/32"}}) {
    std::string out = run("ip netns exec " + ns +
                          " env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 sh -c 'exec wireguard-go -f " + dev +
                          " >/dev/null 2>&1' & echo $!");
    wgpids.push_back(std::stoi(out));
    cleanup.pids.push_back(wgpids.back());
    for (int i = 0; i < 100 && std::system(("ip -n " + ns + " link show " + dev + " >/dev/null 2>&1").c_str()) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string keyfile = dir.File(ns + ".key");
    Shell("echo " + me.priv_b64 + " >" + keyfile);
    Shell("ip netns exec " + ns + " wg set " + dev + " private-key " + keyfile + " listen-port " + port + " peer " +
          peer.pub_b64 + " allowed-ips " + peer_ip + " endpoint " + peer_ep);
    Shell("ip -n " + ns + " addr add " + addr + " dev " + dev + " && ip -n " + ns + " link set " + dev + " mtu 1420 up");
  }

  // iperf3 servers in b, one per tunnel address, daemonised with pid files.
  for (const auto& [addr, port] :
       {std::pair{"10.91.0.2", "5311"}, std::pair{"10.92.0.2", "5312"}, std::pair{"172.30.9.2", "5313"},
        std::pair{"10.93.0.2", "5314"}}) {
    std::string pidfile = dir.File(std::string("iperf") + port + ".pid");
    Shell("ip netns exec " + b + " iperf3 -s -D -B " + addr + " -p " + port + " -I " + pidfile);
  }
  Shell("ip netns exec " + a + " ping -c 2 -W 3 10.91.0.2 >/dev/null && ip netns exec " + a +
        " ping -c 2 -W 3 10.92.0.2 >/dev/null && ip netns exec " + a + " ping -c 2 -W 3 10.93.0.2 >/dev/null");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<pid_t> iperfs;
  for (const char* port : {"5311", "5312", "5313", "5314"}) {
    iperfs.push_back(std::stoi(run("cat " + dir.File(std::string("iperf") + port + ".pid"))));
    cleanup.pids.push_back(iperfs.back());
  }

  // The TCP congestion control the namespaces took from the host: with bbr
  // a transfer through a tunnel is held to the in-flight data its smallest
  // round trip allows (see above), which the plain veth pair never is.
  const std::string congestion = [&] {
    std::string cc = run("ip netns exec " + a + " sysctl -n net.ipv4.tcp_congestion_control");
    while (!cc.empty() && (cc.back() == '\n' || cc.back() == ' ')) cc.pop_back();
    return "congestion control " + cc;
  }();
  // -R: the server in b sends, so the tunnel carries the bulk from b to a;
  // -P: that many streams at once, 1 GiB between them.
  auto iperf = [&](const std::string& addr, const std::string& port, bool reverse, int streams) {
    Shell("ip netns exec " + a + " iperf3 -c " + addr + " -p " + port + " -n 1G -Z" + (reverse ? " -R" : "") +
          (streams > 1 ? " -P " + std::to_string(streams) : "") + " >/dev/null");
  };
  // Ours against a peer, in the peer's address and port, the same way.
  auto transfer = [&](const std::string& work, bool reverse, int streams, const std::string& peer,
                      const std::string& addr, const std::string& port, std::vector<pid_t> processes, bool limit) {
    // The veth pair's row moves with the machine's load (see above): more
    // rounds for its median.
    const Row row = Compare({.work = work,
                   .unit = "GiB/s",
                   .rounds = limit ? 7 : 3,
                   .per = 1,
                   .rate = true,
                   .ours = [&] { iperf("10.91.0.2", "5311", reverse, streams); },
                   .ours_processes = {oa.pid, ob.pid, iperfs[0]},
                   .peer = peer,
                   .theirs = [&] { iperf(addr, port, reverse, streams); },
                   .theirs_processes = std::move(processes),
                   .limit = limit});
    Print(row);
    // The rounds' spread, each round's two transfers taken at the same
    // moment of the machine.
    std::fprintf(stderr, "tunnel_bench: %s: %s over ours, paired by round: p10 %.2f p50 %.2f p90 %.2f (%s)\n",
                 work.c_str(), peer.c_str(), Quantile(row.paired, 0.1), Median(row.paired),
                 Quantile(row.paired, 0.9), congestion.c_str());
  };
  const std::string queues = std::to_string(wg::DefaultTunQueues());
  for (int streams : {1, 4}) {
    for (bool reverse : {false, true}) {
      if (!only.empty() && only != "tcp") break;
      const std::string way = std::string(reverse ? "b to a" : "a to b") +
                              (streams > 1 ? ", " + std::to_string(streams) + " streams" : "");
      transfer("TCP through the tunnel, " + way + " (iperf3, 1 GiB; CPU s per GiB)", reverse, streams,
               "wireguard-go", "10.92.0.2", "5312", {wgpids[0], wgpids[1], iperfs[1]}, false);
      // The same transfer over the bare veth pair: what the kernel alone
      // moves between the namespaces, the ceiling of any tunnel.
      transfer("TCP through the tunnel, " + way + ", against the plain veth pair", reverse, streams, "veth pair",
               "172.30.9.2", "5313", {iperfs[2]}, true);
      // Ours with one queue a side: what the queues add, and what they
      // cost per GiB.
      transfer("TCP through the tunnel, " + way + ", " + queues + " TUN queues against one", reverse, streams,
               "one queue", "10.93.0.2", "5314", {oc.pid, od.pid, iperfs[3]}, false);
    }
  }

  // Handshake latency: both sides forget the session, then one ping, which
  // is a handshake and a round trip. Each round pings both ways, so that
  // each side of each tunnel initiates once and answers once, ours and
  // wireguard-go's one after the other (which of them first alternates by
  // round and way), so that both see the same moment of the machine.
  auto resetOurs = [&] {
    ::kill(oa.pid, SIGUSR1);
    ::kill(ob.pid, SIGUSR1);
    waitLine(oa, "reset");
    waitLine(ob, "reset");
  };
  auto resetTheirs = [&] {
    for (const auto& [ns, dev, peer, peer_ip, peer_ep] :
         {std::tuple{a, "wgta", wb, "10.92.0.2/32", "172.30.9.2:52002"},
          std::tuple{b, "wgtb", wa, "10.92.0.1/32", "172.30.9.1:52001"}}) {
      Shell("ip netns exec " + ns + " wg set " + dev + " peer " + peer.pub_b64 + " remove && ip netns exec " + ns +
            " wg set " + dev + " peer " + peer.pub_b64 + " allowed-ips " + peer_ip + " endpoint " + peer_ep);
    }
  };
  auto firstPing = [&](const std::string& from, const std::string& to) {
    return pingTime(run("ip netns exec " + from + " ping -c 1 -W 5 " + to));
  };
  // Game traffic: a game server's packets (200 bytes, a steady rate each
  // way: an echo in the far namespace answers each) over the veth pair,
  // through ours and through wireguard-go, the three in turn in each round
  // (which first rotates by round). The rows: the round trip's p50, p99 and
  // p99.9 added by each tunnel over the veth pair's in the same round,
  // the packets lost, and the tunnel's CPU (both of its processes; the
  // sender and the echo are the same for all three) per packet carried one
  // way. The medians of the rounds.
  if (only.empty() || only == "game") {
    Child echoA = spawn({self, "--udp-echo", a, "5400"}, "ready");
    cleanup.pids.push_back(echoA.pid);
    Child echoB = spawn({self, "--udp-echo", b, "5400"}, "ready");
    cleanup.pids.push_back(echoB.pid);
    struct Result {
      long sent = 0, received = 0;
      double p50 = 0, p99 = 0, p999 = 0, max = 0, cpu = 0;
    };
    // The tunnel processes' CPU seconds, without this process's own.
    auto tunnelCPU = [](const std::vector<pid_t>& pids) { return CPUSeconds(pids) - CPUSeconds(); };
    auto game = [&](const std::string& from, const std::string& to, long pps, long count,
                    const std::vector<pid_t>& pids) {
      const double cpu0 = pids.empty() ? 0 : tunnelCPU(pids);
      const std::string out = run(std::string(self) + " --udp-send " + from + " " + to + " 5400 " +
                                  std::to_string(pps) + " " + std::to_string(count) + " 200");
      Result r;
      r.cpu = pids.empty() ? 0 : tunnelCPU(pids) - cpu0;
      const auto at = out.find("result ");
      if (at == std::string::npos) Fatal("udp send said: " + out);
      std::istringstream in(out.substr(at + 7));
      in >> r.sent >> r.received >> r.p50 >> r.p99 >> r.p999 >> r.max;
      for (double* v : {&r.p50, &r.p99, &r.p999, &r.max}) *v /= 1e9;
      return r;
    };
    // The machine's wake-up latency at the same rate and moment (see
    // wakeupMain): half the pair's round trip is one wake-up.
    auto wakeups = [&](long pps, long count) {
      const std::string out = run(std::string(self) + " --wakeup " + a + " " + std::to_string(pps) + " " +
                                  std::to_string(count));
      Result r;
      const auto at = out.find("result ");
      if (at == std::string::npos) Fatal("wake-up pair said: " + out);
      std::istringstream in(out.substr(at + 7));
      in >> r.sent >> r.received >> r.p50 >> r.p99 >> r.p999 >> r.max;
      for (double* v : {&r.p50, &r.p99, &r.p999, &r.max}) *v /= 2e9;
      if (r.received != r.sent) Fatal("the wake-up pair lost datagrams: " + out);
      return r;
    };
    // Sessions up on both tunnels before the clock runs.
    game(a, "10.91.0.2", 1000, 50, {});
    game(a, "10.92.0.2", 1000, 50, {});
    const int rounds =
        Rounds(std::getenv("QB_BENCH_GAME_ROUNDS") ? std::atoi(std::getenv("QB_BENCH_GAME_ROUNDS")) : 5);
    for (const auto& [pps, seconds] : {std::pair{3000L, 4L}, std::pair{20000L, 3L}}) {
      const long count = pps * seconds;
      std::vector<Result> veth, ours, theirs, wake;
      for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 4; ++k) {
          switch ((r + k) % 4) {
            case 0: veth.push_back(game(a, "172.30.9.2", pps, count, {})); break;
            case 1: ours.push_back(game(a, "10.91.0.2", pps, count, {oa.pid, ob.pid})); break;
            case 2: wake.push_back(wakeups(pps, count)); break;
            default: theirs.push_back(game(a, "10.92.0.2", pps, count, {wgpids[0], wgpids[1]})); break;
          }
        }
      }
      auto median = [](const std::vector<Result>& rs, auto field) {
        std::vector<double> v;
        for (const Result& x : rs) v.push_back(static_cast<double>(x.*field));
        return Median(v);
      };
      // Added over the veth pair, round by round (the same moment of the
      // machine), then the median.
      auto added = [&](const std::vector<Result>& rs, double Result::* field) {
        std::vector<double> v;
        for (std::size_t i = 0; i < rs.size(); ++i) v.push_back((rs[i].*field - veth[i].*field) * 1e6);
        return Median(v);
      };
      const std::string rate = std::to_string(pps / 1000) + "," + (pps % 1000 == 0 ? "000" : "") + " packets/s";
      const std::string head = "game UDP 200 B through the tunnel, " + rate + " each way: ";
      for (const auto& [name, field] : {std::pair{"p50", &Result::p50}, std::pair{"p99", &Result::p99},
                                        std::pair{"p99.9", &Result::p999}}) {
        Print({.work = head + "round trip " + name + " added over the veth pair's",
               .unit = "us",
               .ours = added(ours, field),
               .ours_cpu = median(ours, &Result::cpu),
               .peer = "wireguard-go",
               .theirs = added(theirs, field),
               .theirs_cpu = median(theirs, &Result::cpu)});
      }
      // The limit beside it: a round trip through a userspace tunnel wakes
      // four threads more than the veth pair's (each side's TUN and UDP
      // readers), so what it adds is at least four wake-ups of this
      // machine, taken in the same rounds.
      Print({.work = head + "round trip p50 added, against 4 wake-ups (socket pair and TUN device, same rounds)",
             .unit = "us",
             .ours = added(ours, &Result::p50),
             .ours_cpu = median(ours, &Result::cpu),
             .peer = "4 wake-ups",
             .theirs = 4 * median(wake, &Result::p50) * 1e6,
             .limit = true});
      // The round trips that came back, of those sent (a packet lost one
      // way or the other is a round trip missing): as a fraction, so that
      // no loss on either side reads as a ratio of 1.
      auto delivered = [&](const std::vector<Result>& rs) {
        std::vector<double> v;
        for (const Result& x : rs) v.push_back(static_cast<double>(x.received) / static_cast<double>(x.sent));
        return Median(v);
      };
      char vethDelivered[32];
      std::snprintf(vethDelivered, sizeof vethDelivered, "%.4f", delivered(veth));
      Print({.work = head + "round trips delivered of " + std::to_string(count) + " (veth pair " + vethDelivered + ")",
             .unit = "of sent",
             .ours = delivered(ours),
             .ours_cpu = median(ours, &Result::cpu),
             .peer = "wireguard-go",
             .theirs = delivered(theirs),
             .theirs_cpu = median(theirs, &Result::cpu),
             .higher_is_better = true});
      // CPU per packet carried one way (a round trip that came back carried
      // two; one lost on its way counts nothing): the peer's over ours is
      // our packets a second at its CPU.
      auto perPacket = [&](const std::vector<Result>& rs) {
        std::vector<double> v;
        for (const Result& x : rs) v.push_back(x.cpu / static_cast<double>(2 * std::max(x.received, 1L)) * 1e6);
        return Median(v);
      };
      Print({.work = head + "tunnel CPU per packet carried",
             .unit = "us",
             .ours = perPacket(ours),
             .ours_cpu = median(ours, &Result::cpu),
             .peer = "wireguard-go",
             .theirs = perPacket(theirs),
             .theirs_cpu = median(theirs, &Result::cpu)});
      for (const auto& [name, rs] : {std::pair{"veth pair", &veth}, std::pair{"ours", &ours},
                                     std::pair{"wireguard-go", &theirs}}) {
        std::fprintf(stderr,
                     "tunnel_bench: game %ld packets/s, %s: round trip us p50 %.1f p99 %.1f p99.9 %.1f max %.1f "
                     "(medians of %d rounds), delivered %.4f, tunnel CPU %.3f s\n",
                     pps, name, median(*rs, &Result::p50) * 1e6, median(*rs, &Result::p99) * 1e6,
                     median(*rs, &Result::p999) * 1e6, median(*rs, &Result::max) * 1e6, rounds, delivered(*rs),
                     median(*rs, &Result::cpu));
      }
      std::fprintf(stderr,
                   "tunnel_bench: game %ld packets/s, one wake-up (half the pair's round trip): us p50 %.1f p99 %.1f "
                   "p99.9 %.1f max %.1f (medians of %d rounds)\n",
                   pps, median(wake, &Result::p50) * 1e6, median(wake, &Result::p99) * 1e6,
                   median(wake, &Result::p999) * 1e6, median(wake, &Result::max) * 1e6, rounds);
    }
    // The first game packet after both sides forgot their session (a
    // handshake on the way), each way, ours and wireguard-go in turn.
    constexpr int kFirstRounds = 11;
    for (int way = 0; way < 2; ++way) {
      const std::string& from = way == 0 ? a : b;
      std::vector<double> o, t;
      for (int r = 0; r < Rounds(kFirstRounds); ++r) {
        auto oursOnce = [&] {
          resetOurs();
          const Result x = game(from, way == 0 ? "10.91.0.2" : "10.91.0.1", 1, 1, {});
          if (x.received != 1) Fatal("the first game packet through ours was lost");
          o.push_back(x.p50);
        };
        auto theirsOnce = [&] {
          resetTheirs();
          const Result x = game(from, way == 0 ? "10.92.0.2" : "10.92.0.1", 1, 1, {});
          if (x.received != 1) Fatal("the first game packet through wireguard-go was lost");
          t.push_back(x.p50);
        };
        if (r % 2 == 0) {
          oursOnce();
          theirsOnce();
        } else {
          theirsOnce();
          oursOnce();
        }
      }
      Print({.work = std::string("first game packet (UDP 200 B) after a session reset, ") +
                     (way == 0 ? "a to b" : "b to a") + " (handshake + round trip)",
             .unit = "s",
             .ours = Median(o),
             .peer = "wireguard-go",
             .theirs = Median(t)});
    }
  }
  if (!only.empty() && only != "ping") return 0;
  constexpr int kPingRounds = 31;
  std::vector<double> ours[2], theirs[2], ratios[2];
  for (int r = 0; r < Rounds(kPingRounds); ++r) {
    for (int way = 0; way < 2; ++way) {
      const std::string& from = way == 0 ? a : b;
      const std::string oursTo = way == 0 ? "10.91.0.2" : "10.91.0.1";
      const std::string theirsTo = way == 0 ? "10.92.0.2" : "10.92.0.1";
      double o = 0, t = 0;
      if ((r + way) % 2 == 0) {
        resetOurs();
        o = firstPing(from, oursTo);
        resetTheirs();
        t = firstPing(from, theirsTo);
      } else {
        resetTheirs();
        t = firstPing(from, theirsTo);
        resetOurs();
        o = firstPing(from, oursTo);
      }
      ours[way].push_back(o);
      theirs[way].push_back(t);
      ratios[way].push_back(t / o);
    }
  }
  for (int way = 0; way < 2; ++way) {
    const std::string dir = way == 0 ? "a to b" : "b to a";
    Print({.work = "first ping after a session reset, " + dir + " (handshake + round trip)",
           .unit = "s",
           .ours = Median(ours[way]),
           .peer = "wireguard-go",
           .theirs = Median(theirs[way])});
    // The spread, and the ratio of the two pings of one round (the same
    // moment of the machine), beside the ratio of the medians.
    std::fprintf(stderr,
                 "tunnel_bench: first ping %s, ms: ours p10 %.3f p50 %.3f p90 %.3f, wireguard-go p10 %.3f p50 %.3f "
                 "p90 %.3f; wireguard-go over ours, paired by round: p10 %.2f p50 %.2f p90 %.2f\n",
                 dir.c_str(), Quantile(ours[way], 0.1) * 1e3, Median(ours[way]) * 1e3, Quantile(ours[way], 0.9) * 1e3,
                 Quantile(theirs[way], 0.1) * 1e3, Median(theirs[way]) * 1e3, Quantile(theirs[way], 0.9) * 1e3,
                 Quantile(ratios[way], 0.1), Median(ratios[way]), Quantile(ratios[way], 0.9));
  }
  return 0;
}

}  // namespace
}  // namespace qb::bench

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--engine") return qb::bench::engineMain(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--udp-echo") return qb::bench::udpEchoMain(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--udp-send") return qb::bench::udpSendMain(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--wakeup") return qb::bench::wakeupMain(argc, argv);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) qb::bench::Fatal("readlink /proc/self/exe");
  self[n] = 0;
  const std::string only = argc > 1 ? argv[1] : "";
  if (!only.empty() && only != "tcp" && only != "ping" && only != "game") qb::bench::Fatal("tunnel_bench [tcp|ping|game]");
  return qb::bench::benchMain(self, only);
}
