/*
 * Gets player counts from a text reply, a parsed status, an HTTP JSON answer and a growing log
 * file; input that breaks a reader's rules gives an error, not a partial count. Only the log
 * reader carries state from call to call: read feeds new bytes into a partial line, accept turns
 * each complete line into a known or unknown count, and restart clears both when the log is no
 * longer the one being followed. populationWindows keeps one such reader per instance and swaps it
 * when the run generation changes, so no total carries over from an earlier run.
 */
#include "gamehost/observe/population/population_query.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <set>

#include "base/crypto/secret.h"
#include "base/encoding/base64.h"
#include "base/http/http.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "gamehost/running/playercount/console.h"

namespace qb::gamehost::population {

namespace {

constexpr std::size_t kARKReplyLimit = 262144;
constexpr std::size_t kARKLineLimit = 4096;
constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
constexpr std::string_view kConnectionEvents[] = {"Got connection", "Got character", "Closing socket",
                                                  "Player joined", "Player left"};

// The ID can hold neither comma nor space, so the last ", " of the row ends the name: "3. Smith,
// J, ab12" gives the name "Smith, J" and the ID "ab12".
const RE2& arkPlayerRow() {
  static const RE2 pattern("^([0-9]{1,4})\\. (.+), ([A-Za-z0-9_:-]{1,128})$");
  return pattern;
}

const RE2& valheimTotal() {
  static const RE2 pattern(
      "^[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}: Connections ([0-9]{1,4}) ZDOS:");
  return pattern;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = s.find_first_not_of(kWhiteSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kWhiteSpace) - begin + 1);
}

template <typename T>
bool parseNumber(std::string_view text, T& out) {
  // from_chars takes no leading space or plus sign and reports overflow; the end check refuses
  // trailing characters, so "12x" is not read as 12.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "MM/DD/YYYY HH:MM:SS" in the machine's local time zone.
std::optional<Time> parseValheimTimestamp(std::string_view text) {
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // Only the digits are checked here; the separators between them were already matched by the
  // valheimTotal pattern in accept.
  if (text.size() != 19 || !parseNumber(text.substr(0, 2), month) || !parseNumber(text.substr(3, 2), day) ||
      !parseNumber(text.substr(6, 4), year) || !parseNumber(text.substr(11, 2), hour) ||
      !parseNumber(text.substr(14, 2), minute) || !parseNumber(text.substr(17, 2), second)) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  // mktime rewrites its argument, so it gets a copy to compare with. The hour is not compared, as
  // mktime may move a time that falls in a skipped daylight-saving hour; an hour of 24 or more
  // still shows up as a changed day.
  std::tm normalised = tm;
  std::time_t t = std::mktime(&normalised);
  // mktime moves an impossible date (13th month, 31 February) to a real
  // one; such a stamp is not a time the game wrote.
  if (t == static_cast<std::time_t>(-1) || normalised.tm_mon != tm.tm_mon || normalised.tm_mday != tm.tm_mday ||
      normalised.tm_min != tm.tm_min || normalised.tm_sec != tm.tm_sec) {
    return std::nullopt;
  }
  // Nor is a year past what Time holds (about 2262).
  return FromUnixMilliChecked(static_cast<std::int64_t>(t) * 1000);
}

bool isSymlink(const fs::FileInfo& info) { return info.type == fs::FileType::Symlink; }

}  // namespace

int populationPort(const std::vector<PortBundleEntry>& bundle, const DesiredInstance& instance,
                   std::string_view port_id) {
  // 0 can stand for "no match" because queryPalworldPopulation refuses it as a port.
  int port = 0;
  for (const PortBundleEntry& entry : bundle) {
    if (entry.PortID != port_id) continue;
    for (const DesiredControlPortLease& lease : instance.PortLeases) {
      if (lease.PurposeKey == entry.Purpose && lease.Protocol == entry.Protocol) port = lease.ListenPort;
    }
  }
  return port;
}

Result<int> parseARKPopulation(std::string_view reply) {
  if (reply.size() > kARKReplyLimit) return Fail(playercount::ErrUnavailable);
  // Trimming also takes off the final newline, which would otherwise yield an empty last line that
  // fails the row pattern.
  std::string_view text = trim(reply);
  if (text == "No Players Connected") return 0;
  if (text.empty()) return Fail(playercount::ErrUnavailable);
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (lines.size() > kARKLineLimit) return Fail(playercount::ErrUnavailable);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  // Rows may come in any order but must be distinct by value, so "1" and "01" clash. Three lines
  // numbered 0, 1 and 3 are refused below, since the highest row would have to be 2.
  std::set<int> rows;
  std::set<std::string, std::less<>> ids;
  for (std::string_view line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string number, name, id;
    int row = 0;
    if (!RE2::FullMatch(line, arkPlayerRow(), &number, &name, &id) || !parseNumber(number, row) ||
        !rows.insert(row).second || !ids.emplace(id).second) {
      return Fail(playercount::ErrUnavailable);
    }
  }
  // Rows are 0 to n-1 exactly when n distinct rows start at 0 and end at n-1.
  if (*rows.begin() != 0 || *rows.rbegin() != static_cast<int>(lines.size()) - 1) {
    return Fail(playercount::ErrUnavailable);
  }
  return static_cast<int>(lines.size());
}

namespace {

constexpr std::size_t kPalworldBodyLimit = 65537;
constexpr Duration kPalworldTimeout = std::chrono::seconds(3);
constexpr std::int64_t kCountMax = 2147483647;

// A count member: absent (or null), or an integer in 0..2^31-1.
Result<std::optional<std::int64_t>> palworldCount(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.Find(key);
  // Absent is kept apart from malformed: the caller can do without a capacity, but a capacity of
  // the wrong type or range fails the whole answer, count included.
  if (v == nullptr || v->is_null()) return std::optional<std::int64_t>();
  if (!v->is_number()) return Fail(playercount::ErrUnavailable);
  auto n = v->Int64();
  if (!n || *n < 0 || *n > kCountMax) return Fail(playercount::ErrUnavailable);
  return std::optional<std::int64_t>(*n);
}

}  // namespace

Result<PopulationCount> minecraftPopulation(const MinecraftStatus& status) {
  if (status.Online < 0 || status.Online > kCountMax) return Fail(playercount::ErrUnavailable);
  PopulationCount out{status.Online, std::nullopt};
  // A maximum out of range only leaves the capacity unset; the online count still stands.
  if (status.Max >= 0 && status.Max <= kCountMax) out.Capacity = status.Max;
  return out;
}

Result<PopulationCount> queryPalworldPopulation(const Context& ctx, int port, std::span<const std::uint8_t> password,
                                                const platform::LoopbackOwner& owner) {
  // Also keeps the narrowing of the port to 16 bits in the connection check lossless.
  if (port < 1 || port > 65535) return Fail(playercount::ErrUnavailable);
  if (!owner.UID || !owner.Members) return Fail(platform::ErrLoopbackOwnerMissing);
  http::Options options;
  // The password goes only to the game's own listener: the connection is
  // proven before the request is sent on it.
  options.verify_connection = [&ctx, &owner, port](std::string_view remote_ip, int remote_port,
                                                   std::string_view local_ip, int local_port) -> Error {
    if (remote_ip != "127.0.0.1" || local_ip != "127.0.0.1" || remote_port != port || local_port < 1 ||
        local_port > 65535) {
      return platform::ErrLoopbackPeerUnproven;
    }
    return platform::ProveLoopbackPeer(ctx, static_cast<std::uint16_t>(local_port), static_cast<std::uint16_t>(port),
                                       owner);
  };
  options.connect_timeout = kPalworldTimeout;
  options.total_timeout = kPalworldTimeout;
  options.max_idle_connections = 0;
  options.use_environment_proxy = false;  // the server is on this machine
  options.identity_encoding = true;
  auto client = QB_TRY(http::Client::New(std::move(options)));

  http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/api/metrics";
  request.fresh_connection = true;
  // The password passes through two temporary strings on its way into the header; each is wiped as
  // soon as the next one holds its content.
  std::string credentials = "admin:";
  credentials.append(reinterpret_cast<const char*>(password.data()), password.size());
  std::string encoded = encoding::StdEncoding.Encode(credentials);
  crypto::Wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(credentials.data()), credentials.size()));
  std::string authorization = "Basic ";
  authorization += encoded;
  crypto::Wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(encoded.data()), encoded.size()));
  request.headers.Set("Authorization", std::move(authorization));
  // The header holds the password too, in base64: wiped on every return.
  struct wipeHeaders {
    http::Request& request;
    ~wipeHeaders() { request.headers.Wipe(); }
  } wipe_headers{request};

  std::string body;
  http::BodyHandler handler;
  handler.on_response = [](const http::Response&) { return Error(); };
  handler.on_body = [&body](std::string_view chunk) -> Error {
    // Checked before appending, so body never outgrows the limit: 65,536 bytes are still accepted,
    // 65,537 are not.
    if (body.size() + chunk.size() >= kPalworldBodyLimit) return playercount::ErrUnavailable;
    body.append(chunk);
    return Error();
  };
  auto response = client.Do(ctx, request, handler);
  if (!response) return Fail(response.error());
  // The status is judged only after the transfer, as on_response lets every response through.
  if (response->status == 401 || response->status == 403) return Fail(playercount::ErrAuthentication);
  if (response->status != 200) return Fail(playercount::ErrUnavailable);

  json::ReadOptions read_options;
  read_options.allow_duplicate_keys = true;
  auto doc = json::Parse(body, read_options);
  if (!doc || !doc->is_object()) return Fail(playercount::ErrUnavailable);
  auto current = QB_TRY(palworldCount(*doc, "currentplayernum"));
  auto capacity = QB_TRY(palworldCount(*doc, "maxplayernum"));
  if (!current) return Fail(playercount::ErrUnavailable);
  return PopulationCount{*current, capacity};
}

Result<fs::File> openPopulationLog(const fs::Dir& root, const fs::RelPath& path) {
  return root.OpenFile(path, fs::Access::Read);
}

void valheimPopulationReader::restart(std::uint64_t size) {
  if (size > valheimReadWindow) {
    // Starts one window before the end: a log of 300,000 bytes is read from offset 37,856. That is
    // probably the middle of a line, so everything up to the next newline is skipped.
    offset_ = size - valheimReadWindow;
    skipping_ = true;
  } else {
    offset_ = 0;
    skipping_ = false;
  }
  partial_.clear();
  count_ = -1;
  observed_ = Time{};
}

void valheimPopulationReader::accept(std::string_view line, Time not_before) {
  std::string total;
  if (RE2::PartialMatch(line, valheimTotal(), &total)) {
    auto stamp = parseValheimTimestamp(line.substr(0, 19));
    // A total from before not_before, or with an impossible stamp, leaves the previous count and
    // its time as they were.
    if (!stamp || *stamp < not_before) return;
    int count = 0;
    if (!parseNumber(total, count)) return;
    count_ = count;
    observed_ = *stamp;
    return;
  }
  for (std::string_view marker : kConnectionEvents) {
    if (line.find(marker) != std::string_view::npos) {
      // Someone joined or left: unknown until the next total.
      count_ = -1;
      return;
    }
  }
}

Result<ValheimCount> valheimPopulationReader::read(const Context& ctx, const fs::Dir& install,
                                                   std::string_view log_path, Time not_before) {
  sync::MutexLock lock(mutex_);
  if (!install.valid() || log_path.empty() || log_path.find('\\') != std::string_view::npos) {
    return Fail(playercount::ErrUnavailable);
  }
  auto rel = fs::RelPath::Parse(log_path);
  if (!rel) return Fail(playercount::ErrUnavailable);
  const fs::Dir& root = install;

  // Every folder on the way must be a real folder of the install, not a link.
  for (std::optional<fs::RelPath> at = rel->Parent(); at; at = at->Parent()) {
    // Goes from the innermost folder outwards. The log itself is not covered here; its own link
    // check follows the read.
    auto info = root.Lstat(*at);
    if (!info || isSymlink(*info) || info->type != fs::FileType::Directory) {
      return Fail(playercount::ErrUnavailable);
    }
  }

  auto file = QB_TRY(openPopulationLog(root, *rel));
  auto before = file.Info();
  if (!before || before->type != fs::FileType::Regular) return Fail(playercount::ErrUnavailable);
  std::string first(valheimPrefixBytes, '\0');
  ssize_t got = ::pread(file.fd(), first.data(), first.size(), 0);
  if (got < 0) return Fail(Errorf("read population log prefix: %s", std::strerror(errno)));
  first.resize(static_cast<std::size_t>(got));

  std::size_t common = std::min(first.size(), prefix_.size());
  // Starts over when the log is another file, has shrunk, is more than a window ahead, or begins
  // with other bytes, which reveals a file rewritten in place. Only the length both prefixes share
  // is compared, since a young log may have had fewer than 64 bytes last time. The shrink test
  // must come before the subtraction, which is unsigned and would wrap.
  if (!has_identity_ || !fs::SameFile(identity_, *before) || before->size < offset_ ||
      before->size - offset_ > valheimReadWindow || first.compare(0, common, prefix_, 0, common) != 0) {
    restart(before->size);
  }
  identity_ = *before;
  has_identity_ = true;
  prefix_ = first;

  std::string chunk(valheimReadWindow, '\0');
  std::size_t have = 0;
  while (have < chunk.size()) {
    // pread may return less than asked, so reading goes on until the window is full or the file
    // ends. This can include bytes written after its size was taken.
    ssize_t n = ::pread(file.fd(), chunk.data() + have, chunk.size() - have,
                        static_cast<off_t>(offset_ + have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read population log: %s", std::strerror(errno)));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  for (std::size_t i = 0; i < have; ++i) {
    // offset_ moves together with partial_ and skipping_, one byte at a time, so a read cancelled
    // here resumes at the next call without losing or repeating a byte.
    if (Error err = ctx.Err()) return Fail(err);
    char c = chunk[i];
    ++offset_;
    if (c == '\n') {
      if (!skipping_) {
        std::string_view line(partial_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        accept(line, not_before);
      }
      partial_.clear();
      skipping_ = false;
    } else if (!skipping_) {
      // The rest of an overlong line is dropped up to its newline. The count becomes unknown
      // because the lost text could have reported a join or a leave.
      if (partial_.size() >= valheimLineBudget) {
        partial_.clear();
        skipping_ = true;
        count_ = -1;
      } else {
        partial_.push_back(c);
      }
    }
  }

  // A log replaced or turned into a link while it was read: start over.
  auto after = file.Info();
  auto linked = root.Lstat(*rel);
  if (!after || !linked || isSymlink(*linked) || !fs::SameFile(*linked, *before) || after->size < before->size) {
    // Makes the next read call restart, which discards the count and the partial line gathered
    // from this file.
    has_identity_ = false;
    return Fail(playercount::ErrUnavailable);
  }

  Time now = clock_.Now();
  // Unread bytes or an unfinished line could hold a newer event, so the total counts only once
  // everything is consumed. A total stamped 10:00:00 is answered from 09:59:55 to 10:00:30
  // inclusive. These refusals keep the state, and the next read carries on from it.
  if (after->size != offset_ || !partial_.empty() || skipping_ || count_ < 0 || now - observed_ > valheimMaxAge ||
      observed_ - now > valheimMaxAhead) {
    return Fail(playercount::ErrUnavailable);
  }
  return ValheimCount{count_, observed_};
}

populationWindows::Window populationWindows::after(std::string_view instance_id,
                                                   const std::vector<std::uint8_t>& generation) {
  sync::MutexLock lock(mutex_);
  auto it = windows_.find(instance_id);
  // The same generation gets its stored window back, with FirstSeen unchanged and the reader still
  // at its place in the log.
  if (it == windows_.end() || it->second.generation != generation) {
    entry fresh{generation, Window{clock_.Now(), std::make_shared<valheimPopulationReader>(clock_)}};
    if (it == windows_.end()) {
      it = windows_.emplace(std::string(instance_id), std::move(fresh)).first;
    } else {
      it->second = std::move(fresh);
    }
  }
  // The copy shares ownership of the reader, so a caller can go on using it after the entry is
  // replaced or dropped by Retain.
  return it->second.window;
}

}  // namespace qb::gamehost::population
