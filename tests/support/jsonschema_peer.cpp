/*
 * Gets a second opinion on JSON Schema validation from Python's jsonschema package, run as a child
 * process. Schemas, documents and two index files go into a temporary folder, the embedded script
 * reads them and prints one line per document, and those lines are turned back into one result per
 * check. The index formats, the file names and the output lines are a contract between the C++
 * code and the script: change both sides together.
 */
#include "jsonschema_peer.h"

#include <exception>
#include <sstream>
#include <string>

#include "run_command.h"
#include "temp_dir.h"

namespace qb::test {
namespace {

// Runs Debian's own interpreter and package, never one found first on PATH.
constexpr const char* kScript = R"py(
import datetime, json, os, re, sys
import jsonschema
from jsonschema import Draft202012Validator, FormatChecker, RefResolver

if not jsonschema.__file__.startswith("/usr/lib/python3/dist-packages/"):
    sys.exit("not Debian's python3-jsonschema: " + jsonschema.__file__)

checker = FormatChecker(formats=())
DT = re.compile(r"^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|([+-])(\d{2}):(\d{2}))$", re.ASCII)

@checker.checks("date-time")
def date_time(s):
    if not isinstance(s, str):
        return True
    m = DT.match(s)
    if not m:
        return False
    y, mo, d, h, mi, sec = (int(m.group(i)) for i in range(1, 7))
    try:
        datetime.date(y if y > 0 else 2000, mo, d)  # year 0000 is a leap year, as 2000
    except ValueError:
        return False
    if h > 23 or mi > 59 or sec > 60:
        return False
    off = 0
    if m.group(9):
        oh, om = int(m.group(10)), int(m.group(11))
        if oh > 23 or om > 59:
            return False
        off = (oh * 60 + om) * (1 if m.group(9) == "+" else -1)
    if sec == 60 and ((h * 60 + mi - off) % 1440) != 23 * 60 + 59:
        return False
    return True

def refuse(uri):
    raise jsonschema.RefResolutionError("nothing is fetched: " + uri)

folder = sys.argv[1]
store = {}
with open(os.path.join(folder, "schemas.txt"), encoding="utf-8") as f:
    for line in f.read().splitlines():
        uri, name = line.split("\t")
        with open(os.path.join(folder, name), encoding="utf-8") as g:
            store[uri] = json.load(g)
checked = set()
with open(os.path.join(folder, "checks.txt"), encoding="utf-8") as f:
    checks = [line.split("\t") for line in f.read().splitlines()]
for n, (root, count) in enumerate(checks):
    base, _, frag = root.partition("#")
    resolver = RefResolver(base_uri=base, referrer=store[base], store=store,
                           handlers={"http": refuse, "https": refuse})
    schema = {"$ref": root} if frag else store[base]
    if base not in checked:
        Draft202012Validator.check_schema(store[base])
        checked.add(base)
    validator = Draft202012Validator(schema, resolver=resolver, format_checker=checker)
    for i in range(int(count)):
        with open(os.path.join(folder, "doc%d_%d.json" % (n, i)), encoding="utf-8") as f:
            doc = json.load(f)
        print("%d %s" % (n, "1" if validator.is_valid(doc) else "0"))
)py";

}  // namespace

// front() is valid because one check yields exactly one result, on failure too.
PeerResult PeerValidate(const std::vector<PeerSchema>& schemas, const std::string& root,
                        const std::vector<std::string>& documents) {
  return PeerValidateEach(schemas, {{root, documents}}).front();
}

// One interpreter run serves all the checks. Results stand in the order of checks, and the
// verdicts within one in the order of its documents, since the script prints them that way.
std::vector<PeerResult> PeerValidateEach(const std::vector<PeerSchema>& schemas,
                                         const std::vector<PeerCheck>& checks) {
  std::vector<PeerResult> results(checks.size());
  // For failures that cannot be pinned to one check: it overwrites every result and drops any
  // verdicts.
  auto failAll = [&](const std::string& why) {
    for (PeerResult& r : results) r = PeerResult{.ok = false, .error = why, .valid = {}};
    return results;
  };
  TempDir dir;
  std::string index;
  for (size_t i = 0; i < schemas.size(); ++i) {
    const std::string name = "schema" + std::to_string(i) + ".json";
    dir.Write(name, schemas[i].text);
    // The script splits each line at tabs and expects exactly two fields, so a URI must hold no
    // tab or line break. It must also equal the part of a check's root before "#", which is the
    // key the script looks up. If two schemas share a URI, the later one wins.
    index += schemas[i].uri + "\t" + name + "\n";
  }
  dir.Write("schemas.txt", index);
  std::string list;
  for (size_t n = 0; n < checks.size(); ++n) {
    list += checks[n].root + "\t" + std::to_string(checks[n].documents.size()) + "\n";
    for (size_t i = 0; i < checks[n].documents.size(); ++i) {
      // The first document of the second check is doc1_0.json; the script rebuilds the same names
      // from the line number and the count in checks.txt.
      dir.Write("doc" + std::to_string(n) + "_" + std::to_string(i) + ".json", checks[n].documents[i]);
    }
  }
  dir.Write("checks.txt", list);
  const std::string script = dir.Write("peer.py", kScript).string();
  // -I runs Python isolated: PYTHON* variables, the user's site folder and the script's own folder
  // have no say in what gets imported.
  auto [rc, out] = RunCommand("/usr/bin/python3 -I " + script + " " + dir.path().string());
  // One schema that check_schema rejects, or one document that is not JSON, ends the script with
  // an exception, so every check fails, including those whose verdicts were already printed.
  if (rc != 0) return failAll("python3 exited " + std::to_string(rc) + ": " + out);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t space = line.find(' ');
    // Lines of another form are skipped, so a stray message does not spoil the parse. "1 0" means
    // that a document of check 1 is invalid.
    if (space == std::string::npos) continue;
    const std::string verdict = line.substr(space + 1);
    if (verdict != "1" && verdict != "0") continue;
    size_t n = 0;
    try {
      n = std::stoul(line.substr(0, space));
    } catch (const std::exception&) {
      continue;
    }
    if (n < results.size()) results[n].valid.push_back(verdict == "1");
  }
  for (size_t n = 0; n < checks.size(); ++n) {
    PeerResult& r = results[n];
    // The count is what exposes a lost or extra line: two verdicts for three documents give an
    // error, not a shortened list that looks complete. A check without documents passes with no
    // verdicts.
    if (r.valid.size() != checks[n].documents.size()) {
      r.error = "python3 gave " + std::to_string(r.valid.size()) + " verdicts for " +
                std::to_string(checks[n].documents.size()) + " documents of " + checks[n].root + ": " + out;
      continue;
    }
    r.ok = true;
  }
  return results;
}

}  // namespace qb::test
