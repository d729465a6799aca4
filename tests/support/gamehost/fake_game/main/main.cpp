// A stand-in dedicated game server for the game host's tests: one program
// that answers the queries the node makes of real servers (Source RCON over
// TCP, Source A2S_INFO over UDP, the Minecraft server-list status over TCP,
// and the Palworld REST API over HTTP), writes console lines to standard
// output and to a log file, and stops the ways a stop profile asks (a
// termination signal, a line on standard input, an RCON command or the REST
// shutdown). It can also be told to crash, to hang, or to ignore stops.
//
//   qb-fake-game --rcon-port 27015 --rcon-password secret --a2s-port 27016 \
//                --players 2 --log-file /srv/game/logs/server.log
//
// A port given as 0 is chosen by the system; every listening port is
// announced as a console line "LISTEN <name> <port>" before "READY".
// Standard input also takes "players <n>" to change the player count,
// "say <text>" to print a console line and "playing" to print the count as a
// Terraria server does ("No players connected." or "<n> players connected.").
// With --rcon-password-ini <file> the RCON password is read at start from
// the "RconPassword=" line of that settings file, as games read theirs
// (surrounding double quotes are dropped).
// With --valheim-log <file> the game also writes, every second, the
// connection total a Valheim server logs periodically, in local time:
// "<MM/DD/YYYY HH:MM:SS>: Connections <n> ZDOS:0  sent:0 recv:0" (the file's
// folder is made when missing).
// With --terminal-colors console lines are written in terminal colours with a
// window title, as games do on a terminal.
// With --hold-while <file> the game waits, not listening, for as long as that
// file exists (a test holds a start between the launch and its readiness).
//
// Mods: before it listens, the game loads every folder of its mod folder
// (--mods-dir, by default "mods" beside the folder of its executable), in
// name order, that holds the plugin "qb-mod.dll" (a text of "key=value"
// lines, named as plugins are so that mod families that admit only plugin
// files carry it):
//   identity=<runtime identity>   the mod's name for its loader
//   digest=<sha256>               the content digest the loader reports
//   load=LOADED|FAILED            what the loader reports (LOADED when absent)
//   start=fail                    the game refuses to start with this mod
//   start=hold                    the game never gets ready with this mod
// and prints, as a mod loader does, one marker line per mod
//   QB_MOD_LOAD_V1 <identity as unpadded URL-safe base64> <digest> <load>
// then "MODS LOADED <n>". With --mod-load-marker <file> the marker lines are
// also written to that file, which is replaced at every start. A mod that
// asks for a failed start makes the game print "MOD START FAILED <folder>"
// and exit with --crash-code before it listens; one that holds the start
// makes it print "MOD START HELD <folder>" and wait, not listening, until a
// termination signal ends it. "--mod-ids=<ids>" names the enabled mods in
// one token, as a game's own mod list option does; it is taken, not read.
//
// Doorstop: a Mono game started with a script loader gets the loader library
// in LD_PRELOAD and the assembly to run in the environment (UNIX_1_5:
// DOORSTOP_ENABLE=TRUE and DOORSTOP_INVOKE_DLL_PATH; UNIFIED_4:
// DOORSTOP_ENABLED=1 and DOORSTOP_TARGET_ASSEMBLY). Before its mods the game
// prints, as the loader would run them, "DOORSTOP PRELOAD <path> <first
// line>" for the library and "DOORSTOP INVOKE <path> <first line>" for the
// assembly, or "DOORSTOP MISSING <path>" for one it cannot read; a path
// below the game's install folder (the folder of its executable's folder)
// is given relative to it.
//
// Palworld: with --palworld-workshop <game folder> the game deploys the
// active packages of its Workshop root first, as the Palworld server's own
// Workshop deployment does (palworld_workshop.cpp says what it writes and
// maps), and exits with --crash-code when its settings cannot be read or a
// file cannot be written.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

bool deployPalworldWorkshop(const std::string& game, const std::function<void(const std::string&)>& console);

namespace {

struct Settings {
  int rconPort = -1;
  std::string rconPassword = "rcon-secret";
  std::string rconStopCommand = "DoExit";
  bool rconStopSilent = false;  // close the connection instead of answering the stop command
  // Answer a login with the verdict alone, as Minecraft servers do, instead
  // of the empty response value Source servers send first.
  bool rconNoAuthEcho = false;
  int a2sPort = -1;
  bool a2sChallenge = false;
  int minecraftPort = -1;
  int restPort = -1;
  std::string restPassword = "rest-secret";
  std::string stopLine = "stop";
  int players = 0;
  int maxPlayers = 16;
  int bots = 0;
  std::string name = "QuillBrook Fake";
  std::string logFile;
  std::string valheimLog;
  std::string rconPasswordIni;
  long crashAfterMs = -1;
  int crashCode = 70;
  bool hang = false;
  bool ignoreStops = false;
  bool terminalColors = false;
  int exitCode = 0;
  long readyDelayMs = 0;
  long stopDelayMs = 0;
  std::string modsDir;
  std::string modLoadMarker;
  std::string modIDs;
  std::string palworldWorkshop;
  std::string holdWhile;
};

Settings settings;
FILE* logFile = nullptr;

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void console(const std::string& line) {
  if (settings.terminalColors) {
    // A window title ended by BEL, then the line in green.
    std::fprintf(stdout, "\x1b]0;%s\x07\x1b[32m%s\x1b[0m\n", settings.name.c_str(), line.c_str());
  } else {
    std::fprintf(stdout, "%s\n", line.c_str());
  }
  std::fflush(stdout);
  if (logFile != nullptr) {
    std::fprintf(logFile, "[%s] %s\n", timestamp().c_str(), line.c_str());
    std::fflush(logFile);
  }
}

// The periodic connection total of a Valheim server's log, stamped in the
// machine's local time as the game stamps it.
void writeValheimTotal(FILE* log) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%m/%d/%Y %H:%M:%S", &tm);
  std::fprintf(log, "%s: Connections %d ZDOS:0  sent:0 recv:0\n", stamp, settings.players);
  std::fflush(log);
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "qb-fake-game: %s\n", why);
  std::exit(2);
}

void parseArgs(int argc, char** argv) {
  std::map<std::string, std::string*> texts = {
      {"--rcon-password", &settings.rconPassword}, {"--rcon-stop-command", &settings.rconStopCommand},
      {"--rest-password", &settings.restPassword}, {"--stop-line", &settings.stopLine},
      {"--name", &settings.name},                  {"--log-file", &settings.logFile},
      {"--valheim-log", &settings.valheimLog},     {"--rcon-password-ini", &settings.rconPasswordIni},
      {"--mods-dir", &settings.modsDir},           {"--mod-load-marker", &settings.modLoadMarker},
      {"--palworld-workshop", &settings.palworldWorkshop}, {"--hold-while", &settings.holdWhile}};
  std::map<std::string, int*> ints = {{"--rcon-port", &settings.rconPort},   {"--a2s-port", &settings.a2sPort},
                                      {"--mc-port", &settings.minecraftPort}, {"--rest-port", &settings.restPort},
                                      {"--players", &settings.players},       {"--max-players", &settings.maxPlayers},
                                      {"--bots", &settings.bots},             {"--crash-code", &settings.crashCode},
                                      {"--exit-code", &settings.exitCode}};
  std::map<std::string, long*> longs = {{"--crash-after-ms", &settings.crashAfterMs},
                                        {"--ready-delay-ms", &settings.readyDelayMs},
                                        {"--stop-delay-ms", &settings.stopDelayMs}};
  std::map<std::string, bool*> flags = {{"--a2s-challenge", &settings.a2sChallenge},
                                        {"--rcon-stop-silent", &settings.rconStopSilent},
                                        {"--rcon-no-auth-echo", &settings.rconNoAuthEcho},
                                        {"--hang", &settings.hang},
                                        {"--ignore-stops", &settings.ignoreStops},
                                        {"--terminal-colors", &settings.terminalColors}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The enabled mods in one token, as a game's "-mods=" option takes them.
    if (arg.starts_with("--mod-ids=")) {
      settings.modIDs = arg.substr(std::string_view("--mod-ids=").size());
      continue;
    }
    if (auto f = flags.find(arg); f != flags.end()) {
      *f->second = true;
      continue;
    }
    if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
    std::string value = argv[++i];
    if (auto t = texts.find(arg); t != texts.end()) {
      *t->second = value;
    } else if (auto n = ints.find(arg); n != ints.end()) {
      *n->second = std::atoi(value.c_str());
    } else if (auto l = longs.find(arg); l != longs.end()) {
      *l->second = std::atol(value.c_str());
    } else {
      usage(("unknown argument " + arg).c_str());
    }
  }
}

int listenOn(int type, int& port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) usage("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    usage(("cannot bind port " + std::to_string(port) + ": " + std::strerror(errno)).c_str());
  }
  if (type == SOCK_STREAM) ::listen(fd, 16);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

void putLE32(std::string& out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

std::int32_t getLE32(std::string_view in) {
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return static_cast<std::int32_t>(u);
}

std::string rconPacket(std::int32_t id, std::int32_t type, std::string_view body) {
  std::string out;
  putLE32(out, static_cast<std::int32_t>(10 + body.size()));
  putLE32(out, id);
  putLE32(out, type);
  out.append(body);
  out.append(2, '\0');
  return out;
}

void appendVarint(std::string& out, std::uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A varint at pos, or -1 when the buffer ends first, -2 when malformed.
std::int64_t readVarint(std::string_view in, std::size_t& pos) {
  std::uint32_t value = 0;
  for (int i = 0; i < 5; ++i) {
    if (pos >= in.size()) return -1;
    const auto b = static_cast<unsigned char>(in[pos++]);
    value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return -2;
}

std::string playerRows() {
  if (settings.players <= 0) return "No Players Connected";
  std::string rows;
  for (int i = 0; i < settings.players; ++i) {
    rows += std::to_string(i) + ". Player" + std::to_string(i) + ", " + std::to_string(76561198000000000LL + i) + "\n";
  }
  return rows;
}

std::string base64(std::string_view in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                            static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(table[(n >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    const std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    out.push_back(table[(n >> 18) & 63]);
    out.push_back(table[(n >> 12) & 63]);
    out += "==";
  } else if (i + 2 == in.size()) {
    const std::uint32_t n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out.push_back(table[(n >> 18) & 63]);
    out.push_back(table[(n >> 12) & 63]);
    out.push_back(table[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

enum class Kind { Rcon, Minecraft, Rest };

struct Conn {
  int fd = -1;
  Kind kind = Kind::Rcon;
  std::string in;
  std::string out;
  bool authenticated = false;
  bool closeAfterWrite = false;
  bool handshakeSeen = false;
};

bool stopRequested = false;
std::string stopReason;

void requestStop(const std::string& reason) {
  if (settings.ignoreStops || settings.hang) {
    console("ignoring stop request (" + reason + ")");
    return;
  }
  if (!stopRequested) console("stop requested (" + reason + ")");
  stopRequested = true;
  stopReason = reason;
}

void handleCommandLine(const std::string& line) {
  if (line == settings.stopLine) {
    requestStop("stdin");
  } else if (line.rfind("players ", 0) == 0) {
    settings.players = std::atoi(line.c_str() + 8);
    console("player count is now " + std::to_string(settings.players));
  } else if (line.rfind("say ", 0) == 0) {
    console("[say] " + line.substr(4));
  } else if (line == "playing") {
    console(settings.players == 0 ? std::string("No players connected.")
                                  : std::to_string(settings.players) +
                                        (settings.players == 1 ? " player connected." : " players connected."));
  } else if (!line.empty()) {
    console("unknown console command: " + line);
  }
}

// Returns false when the connection is to be closed at once.
bool serveRcon(Conn& c) {
  while (c.in.size() >= 4) {
    const std::int32_t size = getLE32(c.in);
    if (size < 10 || size > 4096) return false;
    if (c.in.size() < static_cast<std::size_t>(size) + 4) return true;
    const std::int32_t id = getLE32(std::string_view(c.in).substr(4));
    const std::int32_t type = getLE32(std::string_view(c.in).substr(8));
    std::string body = c.in.substr(12, static_cast<std::size_t>(size) - 10);
    c.in.erase(0, static_cast<std::size_t>(size) + 4);
    if (type == 3) {  // SERVERDATA_AUTH
      const bool ok = body == settings.rconPassword;
      // Source servers send an empty response value before the verdict.
      if (!settings.rconNoAuthEcho) c.out += rconPacket(id, 0, "");
      c.out += rconPacket(ok ? id : -1, 2, "");
      c.authenticated = ok;
      console(ok ? "rcon: authenticated" : "rcon: bad password");
      continue;
    }
    if (!c.authenticated) return false;
    if (type == 0) {
      // An empty response value marks the end of a multi-packet reply: the
      // server mirrors it and then sends its closing packet.
      c.out += rconPacket(id, 0, "");
      c.out += rconPacket(id, 0, std::string("\x00\x01\x00\x00", 4));
      continue;
    }
    if (type != 2) return false;
    console("rcon: " + body);
    if (body == settings.rconStopCommand) {
      requestStop("rcon");
      if (settings.rconStopSilent) return false;
      c.out += rconPacket(id, 0, "Shutting down");
      continue;
    }
    if (body == "ListPlayers" || body == "players") {
      c.out += rconPacket(id, 0, playerRows());
    } else if (body.rfind("say ", 0) == 0 || body.rfind("Broadcast ", 0) == 0) {
      console("[say] " + body.substr(body.find(' ') + 1));
      c.out += rconPacket(id, 0, "");
    } else {
      c.out += rconPacket(id, 0, "Unknown command: " + body);
    }
  }
  return true;
}

bool serveMinecraft(Conn& c) {
  for (;;) {
    std::size_t pos = 0;
    const std::int64_t length = readVarint(c.in, pos);
    if (length == -1) return true;
    if (length < 1 || length > 32768) return false;
    if (c.in.size() < pos + static_cast<std::size_t>(length)) return true;
    std::string packet = c.in.substr(pos, static_cast<std::size_t>(length));
    c.in.erase(0, pos + static_cast<std::size_t>(length));
    std::size_t p = 0;
    const std::int64_t id = readVarint(packet, p);
    if (!c.handshakeSeen) {
      if (id != 0) return false;
      c.handshakeSeen = true;
      continue;
    }
    if (id == 0) {
      const std::string json = "{\"version\":{\"name\":\"1.20.4\",\"protocol\":765},\"players\":{\"max\":" +
                               std::to_string(settings.maxPlayers) + ",\"online\":" +
                               std::to_string(settings.players) + "},\"description\":{\"text\":\"" + settings.name +
                               "\"}}";
      std::string body;
      body.push_back('\0');
      appendVarint(body, static_cast<std::uint32_t>(json.size()));
      body += json;
      appendVarint(c.out, static_cast<std::uint32_t>(body.size()));
      c.out += body;
      console("minecraft: status");
    } else if (id == 1) {
      std::string body = packet;  // the ping's payload comes back as the pong
      appendVarint(c.out, static_cast<std::uint32_t>(body.size()));
      c.out += body;
      c.closeAfterWrite = true;
    } else {
      return false;
    }
  }
}

void restReply(Conn& c, int status, const std::string& reason, const std::string& body) {
  c.out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
  c.closeAfterWrite = true;
}

bool serveRest(Conn& c) {
  const std::size_t end = c.in.find("\r\n\r\n");
  if (end == std::string::npos) return c.in.size() < 16384;
  const std::string head = c.in.substr(0, end);
  std::size_t length = 0;
  std::string authorization;
  std::size_t line_start = head.find("\r\n");
  const std::string request_line = head.substr(0, line_start);
  while (line_start != std::string::npos) {
    const std::size_t next = head.find("\r\n", line_start + 2);
    std::string line = head.substr(line_start + 2, next == std::string::npos ? std::string::npos : next - line_start - 2);
    line_start = next;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "content-length") length = static_cast<std::size_t>(std::atol(value.c_str()));
    if (key == "authorization") authorization = value;
  }
  if (c.in.size() < end + 4 + length) return true;
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = request_line.find(' ', sp1 + 1);
  const std::string method = request_line.substr(0, sp1);
  const std::string path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  console("rest: " + method + " " + path);
  if (authorization != "Basic " + base64("admin:" + settings.restPassword)) {
    restReply(c, 401, "Unauthorized", "{\"message\":\"unauthorized\"}");
    return true;
  }
  if (method == "GET" && path == "/v1/api/metrics") {
    restReply(c, 200, "OK",
              "{\"serverfps\":60,\"currentplayernum\":" + std::to_string(settings.players) +
                  ",\"serverframetime\":16.6,\"maxplayernum\":" + std::to_string(settings.maxPlayers) +
                  ",\"uptime\":1}");
  } else if (method == "GET" && path == "/v1/api/players") {
    std::string list;
    for (int i = 0; i < settings.players; ++i) {
      if (i > 0) list += ",";
      list += "{\"name\":\"Player" + std::to_string(i) + "\",\"playerId\":\"" + std::to_string(1000 + i) +
              "\",\"userId\":\"steam_" + std::to_string(76561198000000000LL + i) + "\"}";
    }
    restReply(c, 200, "OK", "{\"players\":[" + list + "]}");
  } else if (method == "GET" && path == "/v1/api/info") {
    restReply(c, 200, "OK", "{\"version\":\"v0.0.0\",\"servername\":\"" + settings.name + "\"}");
  } else if (method == "POST" && (path == "/v1/api/shutdown" || path == "/v1/api/stop")) {
    requestStop("rest");
    restReply(c, 200, "OK", "");
  } else if (method == "POST" && (path == "/v1/api/save" || path == "/v1/api/announce")) {
    restReply(c, 200, "OK", "");
  } else {
    restReply(c, 404, "Not Found", "{\"message\":\"not found\"}");
  }
  return true;
}

std::string a2sInfo() {
  std::string r("\xFF\xFF\xFF\xFF", 4);
  r.push_back('I');
  r.push_back(17);  // protocol
  r += settings.name;
  r.push_back('\0');
  r += "fake_map";
  r.push_back('\0');
  r += "fake";
  r.push_back('\0');
  r += "Fake Game";
  r.push_back('\0');
  r.push_back(0);  // app ID 0, little-endian
  r.push_back(0);
  r.push_back(static_cast<char>(settings.players + settings.bots));
  r.push_back(static_cast<char>(settings.maxPlayers));
  r.push_back(static_cast<char>(settings.bots));
  r.push_back('d');  // dedicated
  r.push_back('l');  // Linux
  r.push_back(0);    // public
  r.push_back(0);    // not secured
  r += "1.0.0.0";
  r.push_back('\0');
  return r;
}

void serveA2S(int fd) {
  static const std::string kChallenge("\x51\x42\x43\x44", 4);
  char buf[1500];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 25) return;
  const std::string_view request(buf, static_cast<std::size_t>(n));
  if (request.substr(0, 25) != std::string_view("\xFF\xFF\xFF\xFFTSource Engine Query\0", 25)) return;
  std::string reply;
  if (settings.a2sChallenge && request.substr(25) != kChallenge) {
    reply = std::string("\xFF\xFF\xFF\xFF", 4) + "A" + kChallenge;
  } else {
    reply = a2sInfo();
    console("a2s: info");
  }
  ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
}

}  // namespace

// The identity as unpadded URL-safe base64 (RFC 4648, section 5).
std::string urlBase64(std::string_view in) {
  std::string out = base64(in);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Loads the mods as a mod loader would and reports each; false when a mod
// refuses the start.
// Set by a mod that holds the start.
bool heldStart = false;

bool loadMods() {
  std::filesystem::path dir = settings.modsDir;
  if (dir.empty()) {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return true;
    dir = exe.parent_path().parent_path() / "mods";
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return true;
  std::vector<std::filesystem::path> mods;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_directory(ec) && std::filesystem::is_regular_file(entry.path() / "qb-mod.dll", ec)) {
      mods.push_back(entry.path());
    }
  }
  std::sort(mods.begin(), mods.end());
  std::string markers;
  bool refused = false;
  for (const auto& mod : mods) {
    std::map<std::string, std::string> fields;
    std::ifstream in(mod / "qb-mod.dll");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto eq = line.find('=');
      if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    const std::string state = fields.contains("load") ? fields["load"] : "LOADED";
    if (fields.contains("identity") && fields.contains("digest")) {
      const std::string marker = "QB_MOD_LOAD_V1 " + urlBase64(fields["identity"]) + " " + fields["digest"] + " " + state;
      console(marker);
      markers += marker + "\n";
    }
    if (fields["start"] == "hold") {
      console("MOD START HELD " + mod.filename().string());
      heldStart = true;
    }
    if (fields["start"] == "fail") {
      console("MOD START FAILED " + mod.filename().string());
      refused = true;
      break;
    }
  }
  if (!settings.modLoadMarker.empty()) {
    std::ofstream(settings.modLoadMarker, std::ios::trunc) << markers;
  }
  if (!refused) console("MODS LOADED " + std::to_string(mods.size()));
  return !refused;
}

// What a start through the Doorstop loader hands the game; nothing when the
// environment names no enabled loader.
void reportDoorstop() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v == nullptr ? "" : v);
  };
  const std::string preload = env("LD_PRELOAD");
  std::string assembly;
  if (env("DOORSTOP_ENABLE") == "TRUE") assembly = env("DOORSTOP_INVOKE_DLL_PATH");
  if (env("DOORSTOP_ENABLED") == "1") assembly = env("DOORSTOP_TARGET_ASSEMBLY");
  if (preload.empty() || assembly.empty()) return;
  std::error_code ec;
  const std::filesystem::path install =
      std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
  // A folder the service handed on by its descriptor, "/proc/self/fd/N/...",
  // is shown by where that descriptor leads.
  auto resolved = [&](const std::string& path) {
    constexpr std::string_view handed = "/proc/self/fd/";
    if (!path.starts_with(handed)) return std::filesystem::path(path);
    const std::size_t slash = path.find('/', handed.size());
    const std::filesystem::path folder = std::filesystem::read_symlink(path.substr(0, slash), ec);
    return slash == std::string::npos ? folder : folder / path.substr(slash + 1);
  };
  auto shown = [&](const std::string& path) {
    const std::filesystem::path relative = resolved(path).lexically_relative(install);
    return relative.empty() || relative.string().starts_with("..") ? path : relative.string();
  };
  for (const auto& [what, path] : {std::pair<const char*, std::string>{"PRELOAD", preload}, {"INVOKE", assembly}}) {
    std::ifstream in(path);
    std::string first;
    if (!in || !std::getline(in, first)) {
      console("DOORSTOP MISSING " + shown(path));
      continue;
    }
    console(std::string("DOORSTOP ") + what + " " + shown(path) + " " + first);
  }
}

int main(int argc, char** argv) {
  parseArgs(argc, argv);
  if (!settings.logFile.empty()) {
    logFile = std::fopen(settings.logFile.c_str(), "a");
    if (logFile == nullptr) usage(("cannot open log file " + settings.logFile).c_str());
  }
  if (!settings.rconPasswordIni.empty()) {
    std::ifstream ini(settings.rconPasswordIni);
    if (!ini) usage(("cannot read settings file " + settings.rconPasswordIni).c_str());
    bool found = false;
    for (std::string line; std::getline(ini, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.starts_with("RconPassword=")) continue;
      std::string value = line.substr(std::string_view("RconPassword=").size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      settings.rconPassword = value;
      found = true;
    }
    if (!found) usage(("no RconPassword in " + settings.rconPasswordIni).c_str());
  }
  FILE* valheimLog = nullptr;
  if (!settings.valheimLog.empty()) {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(settings.valheimLog).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    valheimLog = std::fopen(settings.valheimLog.c_str(), "a");
    if (valheimLog == nullptr) usage(("cannot open Valheim log " + settings.valheimLog).c_str());
  }
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &mask, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int sigfd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  console("fake game server starting, pid " + std::to_string(::getpid()));
  if (settings.readyDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settings.readyDelayMs));
  // Held before it listens for as long as the file exists (a test's hold of
  // a start between its launch and its readiness); a termination signal
  // ends the wait and the game.
  if (!settings.holdWhile.empty()) {
    console("start held while " + settings.holdWhile + " exists");
    for (;;) {
      if (::access(settings.holdWhile.c_str(), F_OK) != 0) break;
      pollfd held{sigfd, POLLIN, 0};
      if (::poll(&held, 1, 50) > 0) return 0;
    }
  }
  if (!settings.palworldWorkshop.empty() && !deployPalworldWorkshop(settings.palworldWorkshop, console)) {
    return settings.crashCode;
  }
  reportDoorstop();
  if (!loadMods()) return settings.crashCode;
  if (heldStart) {
    pollfd held{sigfd, POLLIN, 0};
    while (::poll(&held, 1, -1) < 0 && errno == EINTR) {
    }
    return 0;
  }

  struct Listener {
    int fd;
    Kind kind;
  };
  std::vector<Listener> listeners;
  auto open = [&](int& port, Kind kind, const char* name) {
    if (port < 0) return;
    listeners.push_back({listenOn(SOCK_STREAM, port), kind});
    console(std::string("LISTEN ") + name + " " + std::to_string(port));
  };
  // The datagram port first: a client that could connect to a TCP port
  // finds the query port bound as well.
  int a2sfd = -1;
  if (settings.a2sPort >= 0) {
    a2sfd = listenOn(SOCK_DGRAM, settings.a2sPort);
    console("LISTEN a2s " + std::to_string(settings.a2sPort));
  }
  open(settings.rconPort, Kind::Rcon, "rcon");
  open(settings.minecraftPort, Kind::Minecraft, "minecraft");
  open(settings.restPort, Kind::Rest, "rest");
  console("READY players " + std::to_string(settings.players) + "/" + std::to_string(settings.maxPlayers));

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Conn>> conns;
  std::string stdinBuffer;
  bool stdinOpen = true;
  std::chrono::steady_clock::time_point stopAt{};
  std::chrono::steady_clock::time_point nextTotal = started;
  for (;;) {
    if (settings.crashAfterMs >= 0 &&
        std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(settings.crashAfterMs)) {
      console("fatal: the fake game server crashes now");
      if (logFile != nullptr) std::fclose(logFile);
      ::_exit(settings.crashCode);
    }
    if (stopRequested) {
      if (stopAt == std::chrono::steady_clock::time_point{}) {
        stopAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.stopDelayMs);
      }
      bool flushed = true;
      for (auto& c : conns) flushed = flushed && c->out.empty();
      if (flushed && std::chrono::steady_clock::now() >= stopAt) break;
    }
    std::vector<pollfd> fds;
    fds.push_back({sigfd, POLLIN, 0});
    fds.push_back({stdinOpen ? 0 : -1, POLLIN, 0});
    // A hung server accepts nothing and answers nothing.
    if (!settings.hang) {
      fds.push_back({a2sfd, POLLIN, 0});
      for (const auto& l : listeners) fds.push_back({l.fd, POLLIN, 0});
      for (const auto& c : conns) {
        fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
      }
    }
    ::poll(fds.data(), fds.size(), 20);
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      while (::read(sigfd, &info, sizeof info) == sizeof info) {
        requestStop(std::string("signal ") + (info.ssi_signo == SIGTERM  ? "SIGTERM"
                                              : info.ssi_signo == SIGINT ? "SIGINT"
                                                                         : "SIGHUP"));
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[512];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) {
        stdinOpen = false;
      } else {
        stdinBuffer.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = stdinBuffer.find('\n')) != std::string::npos;) {
          std::string line = stdinBuffer.substr(0, nl);
          stdinBuffer.erase(0, nl + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          handleCommandLine(line);
        }
      }
    }
    if (settings.hang) continue;
    if (valheimLog != nullptr && std::chrono::steady_clock::now() >= nextTotal) {
      writeValheimTotal(valheimLog);
      nextTotal += std::chrono::seconds(1);
    }
    if (fds[2].revents & POLLIN) serveA2S(a2sfd);
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      if (!(fds[3 + i].revents & POLLIN)) continue;
      const int fd = ::accept4(listeners[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->kind = listeners[i].kind;
      conns.push_back(std::move(c));
    }
    const std::size_t base = 3 + listeners.size();
    const std::size_t polled = fds.size() - base;
    for (std::size_t i = 0; i < polled && i < conns.size(); ++i) {
      Conn& c = *conns[i];
      const short ev = fds[base + i].revents;
      bool keep = true;
      if (ev & POLLIN) {
        char buf[4096];
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          keep = false;
        } else {
          c.in.append(buf, static_cast<std::size_t>(n));
          keep = c.kind == Kind::Rcon ? serveRcon(c) : c.kind == Kind::Minecraft ? serveMinecraft(c) : serveRest(c);
        }
      } else if (ev & (POLLHUP | POLLERR)) {
        keep = false;
      }
      if (keep && !c.out.empty()) {
        const ssize_t n = ::write(c.fd, c.out.data(), c.out.size());
        if (n > 0) c.out.erase(0, static_cast<std::size_t>(n));
        if (n < 0 && errno != EAGAIN) keep = false;
      }
      if (keep && c.out.empty() && c.closeAfterWrite) keep = false;
      if (!keep) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return c->fd < 0; });
  }
  console("fake game server stopped (" + stopReason + ")");
  if (logFile != nullptr) std::fclose(logFile);
  return settings.exitCode;
}
