/*
 * Turns a log call into one JSON line and carries it to the writers. A logger asks its handler
 * whether the level is wanted, stamps the time and passes a record that borrows the caller's
 * message and attributes. The JSON handler encodes that record into a local string without a lock,
 * then takes the lock it shares with its derived handlers and gives the finished line to its
 * writers in turn. Attributes bound to a logger are encoded once, when it is derived, and pasted
 * into its later lines. Handlers are immutable and shared, so copying a logger copies pointers and
 * a clock.
 */
#include "base/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/log/json_string.h"
#include "base/time/format.h"

namespace qb::log {

Value::Value(std::string v) : v_(std::move(v)) {}
Value::Value(std::string_view v) : v_(std::string(v)) {}
// A null pointer becomes an empty string, because building a std::string from null is undefined.
Value::Value(const char* v) : v_(std::string(v ? v : "")) {}
Value::Value(bool v) : v_(v) {}
Value::Value(Signed v) : v_(v.v) {}
Value::Value(Unsigned v) : v_(v.v) {}
Value::Value(OfDuration v) : v_(v.v) {}
Value::Value(OfTime v) : v_(v.v) {}
Value::Value(const ::qb::Error& err) : v_(err) {}
Value::Value(const Value& other) = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) = default;
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

// std::get throws std::bad_variant_access when the value holds another kind, so callers check
// kind() first, as appendValue does.
const std::string& Value::String() const { return std::get<std::string>(v_); }
int64_t Value::Int64() const { return std::get<int64_t>(v_); }
uint64_t Value::Uint64() const { return std::get<uint64_t>(v_); }
bool Value::Bool() const { return std::get<bool>(v_); }
::qb::Duration Value::Duration() const { return std::get<::qb::Duration>(v_); }
::qb::Time Value::Time() const { return std::get<::qb::Time>(v_); }
const ::qb::Error& Value::Error() const { return std::get<::qb::Error>(v_); }

namespace {

class discardHandler final : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  ::qb::Error Handle(const Record&) const override { return {}; }
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr>) const override {
    // The attributes are dropped and the one shared instance is returned, so deriving from a
    // discarding logger allocates no new handler.
    return DiscardHandler();
  }
};

Time systemNow() {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

// Numbers, booleans and null go out bare; text and times are quoted and escaped. A duration is its
// count as an integer, so 1500 ms is written as 1500000000.
void appendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
      appendJSONString(out, v.String());
      break;
    case Value::Kind::Int64:
      out += std::to_string(v.Int64());
      break;
    case Value::Kind::Uint64:
      out += std::to_string(v.Uint64());
      break;
    case Value::Kind::Bool:
      out += v.Bool() ? "true" : "false";
      break;
    case Value::Kind::Duration:
      out += std::to_string(v.Duration().count());
      break;
    case Value::Kind::Time:
      appendJSONString(out, FormatRFC3339NanoLocal(v.Time()));
      break;
    case Value::Kind::Error:
      if (v.Error()) {
        appendJSONString(out, v.Error().Message());
      } else {
        out += "null";
      }
      break;
  }
}

// The comma comes first, so the result can follow "msg" or another attribute without knowing its
// place in the list.
void appendAttr(std::string& out, const Attr& a) {
  out += ',';
  appendJSONString(out, a.key);
  out += ':';
  appendValue(out, a.value);
}

}  // namespace

std::string LevelString(Level level) {
  const auto n = static_cast<int32_t>(level);
  auto named = [](const char* base, int32_t delta) {
    std::string s = base;
    // Only the plus sign is added by hand, as std::to_string brings its own minus. Level -1 is
    // below INFO, so its delta is -1 - (-4) = 3 and it reads "DEBUG+3"; level -8 gives "DEBUG-4".
    if (delta > 0) s += '+';
    if (delta != 0) s += std::to_string(delta);
    return s;
  };
  if (n < static_cast<int32_t>(Level::Info)) return named("DEBUG", n - static_cast<int32_t>(Level::Debug));
  if (n < static_cast<int32_t>(Level::Warn)) return named("INFO", n - static_cast<int32_t>(Level::Info));
  if (n < static_cast<int32_t>(Level::Error)) return named("WARN", n - static_cast<int32_t>(Level::Warn));
  return named("ERROR", n - static_cast<int32_t>(Level::Error));
}

std::shared_ptr<const Handler> DiscardHandler() {
  // A local static is initialized once even when several threads arrive together, and later
  // callers share the instance.
  static const std::shared_ptr<const Handler> handler = std::make_shared<discardHandler>();
  return handler;
}

Logger::Logger() : handler_(DiscardHandler()), now_(systemNow) {}

Logger::Logger(std::shared_ptr<const Handler> handler, std::function<Time()> now)
    : handler_(handler ? std::move(handler) : DiscardHandler()),
      now_(now ? std::move(now) : systemNow) {}

Logger::Logger(Logger&& other) noexcept
    : handler_(std::exchange(other.handler_, DiscardHandler())),
      now_(std::exchange(other.now_, systemNow)) {}

Logger& Logger::operator=(Logger&& other) noexcept {
  if (this != &other) {
    handler_ = std::exchange(other.handler_, DiscardHandler());
    now_ = std::exchange(other.now_, systemNow);
  }
  return *this;
}

void Logger::LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  // Asked before the clock is read, so a filtered record costs neither a time stamp nor any
  // encoding.
  if (!handler_->Enabled(level)) return;
  (void)handler_->Handle(Record{now_(), level, msg, attrs});
}

Logger Logger::WithAttrs(std::span<const Attr> attrs) const {
  if (attrs.empty()) return *this;
  // Starting from a copy keeps the parent's clock; only the handler is replaced.
  Logger child = *this;
  child.handler_ = handler_->WithAttrs(attrs);
  return child;
}

std::shared_ptr<FileWriter> FileWriter::Adopt(int fd) {
  return std::shared_ptr<FileWriter>(new FileWriter(fd, true));
}

std::shared_ptr<FileWriter> FileWriter::Borrow(int fd) {
  return std::shared_ptr<FileWriter>(new FileWriter(fd, false));
}

FileWriter::~FileWriter() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

::qb::Error FileWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      // A signal came before any byte was written, so the same data is tried again.
      if (errno == EINTR) continue;
      return Errorf("write log: %s", std::system_category().message(errno));
    }
    // write may take fewer bytes than offered; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::shared_ptr<Writer> StderrWriter() {
  static const std::shared_ptr<Writer> writer = FileWriter::Borrow(STDERR_FILENO);
  return writer;
}

int JournalPriority(Level level) {
  const auto v = static_cast<int32_t>(level);
  // Tested from the highest level down, so a level in between falls to the named one below it: 6
  // is under 8 but not under 4, which gives priority 4.
  if (v >= static_cast<int32_t>(Level::Error)) return 3;  // LOG_ERR
  if (v >= static_cast<int32_t>(Level::Warn)) return 4;   // LOG_WARNING
  if (v >= static_cast<int32_t>(Level::Info)) return 6;   // LOG_INFO
  return 7;                                               // LOG_DEBUG
}

::qb::Error JournalPriorityWriter::WriteRecord(Level level, std::string_view data) {
  // One write per record, prefix included, so that records of a writer
  // shared by several handlers never come apart from their priority.
  std::string line = "<" + std::to_string(JournalPriority(level)) + ">";
  line.append(data);
  return inner_->Write(line);
}

::qb::Error BufferWriter::Write(std::string_view data) {
  sync::MutexLock lock(mu_);
  data_.append(data);
  return {};
}

std::string BufferWriter::Contents() const {
  sync::MutexLock lock(mu_);
  return data_;
}

std::vector<std::string> BufferWriter::Lines() const {
  // Works on a copy, so the lock is held for the copying and not for the splitting.
  const std::string all = Contents();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    // Text after the last line feed still counts as a line; start then moves past the size and
    // ends the loop.
    if (end == std::string::npos) end = all.size();
    lines.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return lines;
}

JSONHandler::JSONHandler(std::vector<std::shared_ptr<Writer>> writers, JSONHandlerOptions options)
    : out_(std::make_shared<Output>()),
      level_(options.level ? std::move(options.level) : std::make_shared<const LevelVar>()) {
  out_->writers = std::move(writers);
}

bool JSONHandler::Enabled(Level level) const {
  return static_cast<int32_t>(level) >= static_cast<int32_t>(level_->Get());
}

::qb::Error JSONHandler::Handle(const Record& record) const {
  std::string line;
  // An estimate to avoid regrowth: room for the fixed fields plus 32 bytes for each attribute. A
  // longer line still fits, as the string grows.
  line.reserve(128 + prefix_.size() + record.message.size() + 32 * record.attrs.size());
  line += "{\"time\":";
  appendJSONString(line, FormatRFC3339NanoLocal(record.time));
  line += ",\"level\":";
  appendJSONString(line, LevelString(record.level));
  line += ",\"msg\":";
  appendJSONString(line, record.message);
  line += prefix_;
  for (const Attr& a : record.attrs) appendAttr(line, a);
  line += "}\n";

  std::vector<::qb::Error> errs;
  // Taken after the line is complete, so threads encode in parallel. Records may therefore be
  // written in a slightly different order than their times.
  sync::MutexLock lock(out_->mu);
  for (const auto& w : out_->writers) {
    // The error is collected instead of returned, so the remaining writers still get the line.
    if (auto err = w->WriteRecord(record.level, line)) errs.push_back(std::move(err));
  }
  return Join(errs);
}

std::shared_ptr<const Handler> JSONHandler::WithAttrs(std::span<const Attr> attrs) const {
  std::string prefix = prefix_;
  for (const Attr& a : attrs) appendAttr(prefix, a);
  // The child shares the output, and with it the lock, and the level variable; the prefix is its
  // own, so this handler stays unchanged.
  return std::shared_ptr<const Handler>(new JSONHandler(out_, level_, std::move(prefix)));
}

void IgnoreError(const Logger& logger, const ::qb::Error& err, std::string_view why) {
  if (err) logger.Debug("failure ignored", {{"why", why}, {"error", err}});
}

}  // namespace qb::log
