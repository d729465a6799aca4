/*
 * Drives the typed binding in both directions: records declared with QB_JSON_FIELDS are decoded
 * from text or from a parsed Value, written back with Marshal, and compared by field, by error
 * kind and by exact message. Unmarshal makes a new record and gives a Result, which has to be
 * tested before it is dereferenced. Decode fills a record that already exists and returns an Error
 * that is true on failure, so ASSERT_FALSE around it means success. That second path is what lets
 * a test see which old values survive. The tests share record types but no state, so each can run
 * alone.
 */
#include "base/json/bind.h"

#include <gtest/gtest.h>

#include "base/crypto/unique_secret.h"
#include "support/freed_secret_scan.h"

namespace qb::json {
namespace {

using namespace std::literals;

// Nested in Job and Series. The width of port sets the range that the type errors below depend on,
// 0 to 65535.
struct Limits {
  uint16_t port = 0;
  std::optional<int32_t> retries;
};
QB_JSON_FIELDS(Limits, field("port", &Limits::port), field("retries", &Limits::retries, omitempty));

// Holds one member of each composite kind (record, list of records, map, optional), so error paths
// and null handling can be tried on all of them.
struct Job {
  std::string job_id;
  std::string state;
  Limits limits;
  std::vector<Limits> history;
  std::map<std::string, std::string> labels;
  std::optional<std::string> note;
};
// The order given here is the order Marshal writes unless sort_keys is set. The first three fields
// lack omitempty and are therefore written even when empty.
QB_JSON_FIELDS(Job, field("job_id", &Job::job_id), field("state", &Job::state), field("limits", &Job::limits),
               field("history", &Job::history, omitempty), field("labels", &Job::labels, omitempty),
               field("note", &Job::note, omitempty));

TEST(Bind, StrictRefusesUnknownKeysAtEveryDepthButNotInMaps) {
  DecodeOptions strict = DecodeOptions::Strict();
  // Keys inside labels are data, not field names, so no declaration has to cover them. The text
  // also leaves out most of Job: strict decoding does not demand that every field be present.
  EXPECT_TRUE(Unmarshal<Job>(R"({"job_id":"j","labels":{"any key":"v"}})", strict));

  Result<Job> top = Unmarshal<Job>(R"({"job_id":"j","extra":1})", strict);
  ASSERT_FALSE(top);
  EXPECT_TRUE(Is(top.error(), ErrUnknownField));
  EXPECT_EQ(top.error().Message(), R"(json: unknown field "extra")");

  // Under exact matching "Port" is a stranger to Limits rather than a second "port", so the answer
  // is an unknown field and not a duplicate key.
  EXPECT_TRUE(Is(Unmarshal<Job>(R"({"limits":{"port":1,"Port":2}})", strict).error(), ErrUnknownField));
  // The first element is valid and the second is not, which shows that the check is repeated for
  // each element of a list.
  EXPECT_TRUE(Is(Unmarshal<Job>(R"({"history":[{"port":1},{"x":0}]})", strict).error(), ErrUnknownField));
  // Names match exactly: another letter case is an unknown key.
  EXPECT_TRUE(Is(Unmarshal<Job>(R"({"Job_ID":"j"})", strict).error(), ErrUnknownField));
}

// Each text breaks one rule, and each rule has its own error value, so a caller can tell the cases
// apart with Is.
TEST(Bind, StrictRefusesDuplicatesTrailingDataAndBadUTF8) {
  DecodeOptions strict = DecodeOptions::Strict();
  EXPECT_TRUE(Is(Unmarshal<Job>(R"({"state":"A","state":"B"})", strict).error(), ErrDuplicateKey));
  EXPECT_TRUE(Is(Unmarshal<Job>(R"({"state":"A"}{})", strict).error(), ErrTrailingData));
  // An ordinary literal is needed here, because \xff must become one raw byte of the document; a
  // raw literal would pass on a backslash and letters instead.
  EXPECT_TRUE(Is(Unmarshal<Job>("{\"state\":\"\xff\"}", strict).error(), ErrInvalidUTF8));
  // Here the raw literal keeps the JSON escape for the reader to handle. It names a low surrogate
  // with no high one before it, which has no UTF-8 encoding.
  EXPECT_TRUE(Is(Unmarshal<Job>(R"({"state":"\udc00"})", strict).error(), ErrInvalidUTF8));
}

TEST(Bind, LenientReadsAsGoDoes) {
  DecodeOptions lenient = DecodeOptions::Lenient();
  // JOB_ID and job_id reach the same field, as do State and state, so each pair tries case folding
  // and repeated keys at once. The unknown members are skipped at both depths, whatever they hold.
  Result<Job> j = Unmarshal<Job>(
      "{\"JOB_ID\":\"first\",\"job_id\":\"j\",\"State\":\"RUNNING\",\"state\":\"\xff\",\"unknown\":{\"deep\":[1]},"
      "\"limits\":{\"PORT\":80,\"Retries\":3,\"also\":0}}",
      lenient);
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(j->job_id, "j");            // the last of the two wins
  EXPECT_EQ(j->state, "\uFFFD");        // repaired, and the later member again
  EXPECT_EQ(j->limits.port, 80);
  // An empty optional compares unequal to 3, so this also proves that the field was set.
  EXPECT_EQ(j->limits.retries, 3);

  // Go's DisallowUnknownFields: folded names, unknown keys still refused.
  DecodeOptions closed = lenient;
  // The preset is copied and then changed: refusing unknown keys is independent of how names are
  // matched, so JOB_ID still finds its field while x fails.
  closed.refuse_unknown_keys = true;
  EXPECT_TRUE(Unmarshal<Job>(R"({"JOB_ID":"j"})", closed));
  EXPECT_TRUE(Is(Unmarshal<Job>(R"({"JOB_ID":"j","x":1})", closed).error(), ErrUnknownField));
}

// A message joins the path with dots. A list adds no index (history.retries), a map adds its key
// (labels.k), and the outermost value is just "value". The number itself is quoted when the target
// takes numbers but not this one: 1 into a string says "number", 65536 into uint16 says "number
// 65536".
TEST(Bind, TypeErrorsNameTheFieldAndFailWholly) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // 8.0 is refused although it equals 8: an integer field goes by how the number is spelled, not
  // by its mathematical value.
  const Case cases[] = {
      {R"({"job_id":1})", "json: cannot unmarshal number into field job_id of type string"},
      {R"({"limits":{"port":"80"}})", "json: cannot unmarshal string into field limits.port of type uint16"},
      {R"({"limits":{"port":65536}})", "json: cannot unmarshal number 65536 into field limits.port of type uint16"},
      {R"({"limits":{"port":-1}})", "json: cannot unmarshal number -1 into field limits.port of type uint16"},
      {R"({"limits":{"port":8.0}})", "json: cannot unmarshal number 8.0 into field limits.port of type uint16"},
      {R"({"history":{}})", "json: cannot unmarshal object into field history of type []object"},
      {R"({"history":[{"retries":true}]})", "json: cannot unmarshal bool into field history.retries of type int32"},
      {R"({"labels":{"k":[]}})", "json: cannot unmarshal array into field labels.k of type string"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
  };
  for (const Case& c : cases) {
    // The lenient preset relaxes names and text, not types, so both presets must give the same
    // message.
    for (const DecodeOptions& o : {DecodeOptions::Strict(), DecodeOptions::Lenient()}) {
      Result<Job> j = Unmarshal<Job>(c.text, o);
      ASSERT_FALSE(j) << c.text;
      EXPECT_TRUE(Is(j.error(), ErrType)) << c.text;
      EXPECT_EQ(j.error().Message(), c.message);
    }
  }
}

// Null acts by kind of member: a string keeps its old value, while an optional, a list and a map
// are emptied. Every member is filled first, since on a new record the two outcomes would look the
// same.
TEST(Bind, NullEmptiesOnlyWhatGoNilStandsFor) {
  Job j;
  j.job_id = "keep";
  j.note = "drop";
  j.history = {Limits{1, {}}};
  j.labels = {{"a", "b"}};
  j.limits.retries = 5;
  Value doc = *Parse(R"({"job_id":null,"note":null,"history":null,"labels":null,"limits":{"retries":null}})");
  ASSERT_FALSE(Decode(doc, j));
  // A Go string has no nil, so null has nothing to set it to and the old text stays.
  EXPECT_EQ(j.job_id, "keep");
  EXPECT_FALSE(j.note);
  EXPECT_TRUE(j.history.empty());
  EXPECT_TRUE(j.labels.empty());
  EXPECT_FALSE(j.limits.retries);
}

// Each default is something other than zero, false or empty, so a null that cleared the member
// would be noticed.
struct Scalars {
  bool on = true;
  int8_t small = 7;
  int64_t wide = -7;
  uint32_t count = 9;
  double ratio = 0.5;
  float share = 0.25f;
  std::string name = "n";
  Time at = Time(std::chrono::seconds(1));
};
QB_JSON_FIELDS(Scalars, field("on", &Scalars::on), field("small", &Scalars::small), field("wide", &Scalars::wide),
               field("count", &Scalars::count), field("ratio", &Scalars::ratio), field("share", &Scalars::share),
               field("name", &Scalars::name), field("at", &Scalars::at));

// One key is set to null at a time and all eight members are compared afterwards, which also
// catches a null that disturbs a neighbouring member.
TEST(Bind, NullLeavesEveryScalarAsItWas) {
  const Scalars before;
  for (std::string_view key : {"on", "small", "wide", "count", "ratio", "share", "name", "at"}) {
    Scalars s;
    // The text is put together per key; for "on" it is {"on":null}.
    ASSERT_FALSE(Decode(*Parse("{\"" + std::string(key) + "\":null}"), s)) << key;
    EXPECT_EQ(s.on, before.on) << key;
    EXPECT_EQ(s.small, before.small) << key;
    EXPECT_EQ(s.wide, before.wide) << key;
    EXPECT_EQ(s.count, before.count) << key;
    EXPECT_EQ(s.ratio, before.ratio) << key;
    EXPECT_EQ(s.share, before.share) << key;
    EXPECT_EQ(s.name, before.name) << key;
    EXPECT_EQ(s.at, before.at) << key;
  }
}

TEST(Bind, ScalarsDecodeWithinTheirRangesOnly) {
  struct Case {
    std::string_view text;
    std::string_view message;  // empty: decodes
  };
  // The limits are tried in pairs, the last value that fits and the first that does not: 127 and
  // 128, -128 and -129 for int8, 4294967295 and 4294967296 for uint32.
  const Case cases[] = {
      {R"({"small":-128,"wide":-9223372036854775808,"count":4294967295})", ""},
      {R"({"small":127,"wide":9223372036854775807,"count":0})", ""},
      {R"({"small":128})", "json: cannot unmarshal number 128 into field small of type int8"},
      {R"({"small":-129})", "json: cannot unmarshal number -129 into field small of type int8"},
      {R"({"small":"1"})", "json: cannot unmarshal string into field small of type int8"},
      {R"({"wide":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field wide of type int64"},
      {R"({"count":4294967296})", "json: cannot unmarshal number 4294967296 into field count of type uint32"},
      {R"({"count":-1})", "json: cannot unmarshal number -1 into field count of type uint32"},
      {R"({"on":1})", "json: cannot unmarshal number into field on of type bool"},
      {R"({"ratio":"x"})", "json: cannot unmarshal string into field ratio of type float64"},
      {R"({"share":true})", "json: cannot unmarshal bool into field share of type float32"},
      {R"({"at":5})", "json: cannot unmarshal number into field at of type time.Time"},
  };
  for (const Case& c : cases) {
    Result<Scalars> s = Unmarshal<Scalars>(c.text);
    // A successful result carries no error to inspect, so the loop must move on before the checks
    // below.
    if (c.message.empty()) {
      EXPECT_TRUE(s) << c.text << ": " << s.error().Message();
      continue;
    }
    ASSERT_FALSE(s) << c.text;
    EXPECT_TRUE(Is(s.error(), ErrType)) << c.text;
    EXPECT_EQ(s.error().Message(), c.message);
  }
  // The loop above proves only that the extreme values are accepted. Reading them here proves that
  // they arrive unchanged, neither wrapped nor clipped.
  Scalars edges = *Unmarshal<Scalars>(R"({"small":-128,"wide":-9223372036854775808,"count":4294967295})");
  EXPECT_EQ(edges.small, -128);
  // C++ has no negative literals: 9223372036854775808 would have to fit a signed 64-bit integer
  // before the minus applied, and it does not.
  EXPECT_EQ(edges.wide, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(edges.count, 4294967295u);
}

// The three members differ in how zero is written: stop always appears, grace disappears at zero,
// and retry disappears when unset.
struct Timeouts {
  Duration stop{0};
  Duration grace{0};
  std::optional<Duration> retry;
};
QB_JSON_FIELDS(Timeouts, field("stop", &Timeouts::stop), field("grace", &Timeouts::grace, omitempty),
               field("retry", &Timeouts::retry, omitempty));

// A duration is written as Go writes a time.Duration: its whole number of
// nanoseconds.
TEST(Bind, DurationsAreWholeNanoseconds) {
  // 90s + 5ns is 90 * 1000000000 + 5 = 90000000005, and -1500ms is -1500000000. Duration::min() is
  // the negative value of greatest magnitude, which has no positive counterpart.
  const Timeouts t{.stop = 90s + 5ns, .grace = -1500ms, .retry = Duration::min()};
  EXPECT_EQ(*Marshal(t), R"({"stop":90000000005,"grace":-1500000000,"retry":-9223372036854775808})");
  EXPECT_EQ(*Marshal(Timeouts{}), R"({"stop":0})");
  Result<Timeouts> back =
      Unmarshal<Timeouts>(R"({"stop":90000000005,"grace":-1500000000,"retry":-9223372036854775808})");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->stop, t.stop);
  EXPECT_EQ(back->grace, t.grace);
  EXPECT_EQ(back->retry, t.retry);
  // Duration follows the rule for scalars: null leaves the default, here zero.
  EXPECT_EQ(Unmarshal<Timeouts>(R"({"stop":null})")->stop, Duration::zero());
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Text such as "90s" is not parsed as a duration, a fraction is not rounded, and
  // 9223372036854775808 is one more than a signed 64-bit count can hold.
  for (const Case& c :
       {Case{R"({"stop":"90s"})", "json: cannot unmarshal string into field stop of type time.Duration"},
        Case{R"({"stop":1.5})", "json: cannot unmarshal number 1.5 into field stop of type time.Duration"},
        Case{R"({"stop":9223372036854775808})",
             "json: cannot unmarshal number 9223372036854775808 into field stop of type time.Duration"}}) {
    Result<Timeouts> bad = Unmarshal<Timeouts>(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_TRUE(Is(bad.error(), ErrType)) << c.text;
    EXPECT_EQ(bad.error().Message(), c.message);
  }
}

// flags has a place of its own because std::vector<bool> packs its elements and gives out proxies,
// so an element cannot be decoded through a plain bool reference.
struct Series {
  std::vector<bool> flags;
  std::vector<int32_t> counts;
  std::vector<Limits> limits;
  std::vector<std::optional<std::string>> notes;
};
QB_JSON_FIELDS(Series, field("flags", &Series::flags), field("counts", &Series::counts),
               field("limits", &Series::limits), field("notes", &Series::notes));

TEST(Bind, ListsDecodeEveryElementInOrder) {
  Series s;
  // Four old elements against two new ones: a decoder that wrote into the existing list would
  // leave 3, -1, 9, 9.
  s.counts = {9, 9, 9, 9};
  ASSERT_FALSE(Decode(*Parse(R"({"flags":[true,false,true],"counts":[3,-1],)"
                             R"("limits":[{"port":1},{"port":2,"retries":5}],"notes":["a",null]})"),
                      s));
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(s.flags, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(s.counts, (std::vector<int32_t>{3, -1}));  // replaced, not merged
  ASSERT_EQ(s.limits.size(), 2u);
  EXPECT_EQ(s.limits[0].port, 1);
  EXPECT_FALSE(s.limits[0].retries);
  EXPECT_EQ(s.limits[1].port, 2);
  EXPECT_EQ(s.limits[1].retries, 5);
  // A null element keeps its place as an unset optional, so the list has two entries and not one.
  EXPECT_EQ(s.notes, (std::vector<std::optional<std::string>>{"a", std::nullopt}));

  Result<Series> bad = Unmarshal<Series>(R"({"flags":[true,1]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal number into field flags of type bool");
}

TEST(Bind, EmptyRecordWritesItsDeclaredMembers) {
  // history, labels and note are empty and left out. limits is written although it holds nothing
  // but defaults, and within it retries is dropped by its own omitempty.
  Job empty;
  EXPECT_EQ(*Marshal(empty), R"({"job_id":"","state":"","limits":{"port":0}})");
}

// on and tag have defaults that differ from the empty value omitempty looks for. Setting either to
// false or "" therefore drops it from the text, and reading the text back restores the default
// instead.
struct Flat {
  bool on = true;
  uint8_t level = 0;
  int64_t offset = 0;
  std::string name;
  std::string tag = "x";
  friend bool operator==(const Flat&, const Flat&) = default;
};
QB_JSON_FIELDS(Flat, field("on", &Flat::on, omitempty), field("level", &Flat::level),
               field("offset", &Flat::offset, omitempty), field("name", &Flat::name),
               field("tag", &Flat::tag, omitempty));

struct NoFields {};
QB_JSON_FIELDS(NoFields);

// ReadsBackExactly answers true only where reading the text back gives the
// value itself, and false where it would not.
TEST(Bind, ReadsBackExactlyOnlyWhereTheTextGivesTheValue) {
  struct Case {
    const char* name;
    Flat value;
    bool exact;
  };
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold; a detour through double would
  // give back -9007199254740992. The bytes ed a0 80 are U+D800 in three-byte form, which UTF-8
  // does not allow.
  const Case cases[] = {
      {"a new record", Flat{}, true},
      {"every number and escapes", Flat{true, 255, -9007199254740993, "<a&b>\"\n\u2028\x01", "t"}, true},
      {"non-ASCII text", Flat{true, 1, 0, "caf\xc3\xa9 \xf0\x9f\x8e\xae", "x"}, true},
      {"invalid UTF-8", Flat{true, 1, 0, "bad \xff", "x"}, false},
      {"an encoded surrogate", Flat{true, 1, 0, "\xed\xa0\x80", "x"}, false},
      {"false left out reads back as the default true", Flat{false, 0, 0, "", "x"}, false},
      {"an empty text left out reads back as its default", Flat{true, 0, 0, "", ""}, false},
  };
  for (const Case& c : cases) {
    // The prediction and a real round trip are both held against the table, so a wrong entry in it
    // would fail as well.
    EXPECT_EQ(ReadsBackExactly(c.value), c.exact) << c.name;
    // Even the inexact values must marshal and read back without an error. What is lost is the
    // value, so only the comparison can show it.
    Result<Flat> back = Unmarshal<Flat>(*Marshal(c.value));
    ASSERT_TRUE(back) << c.name << ": " << back.error().Message();
    EXPECT_EQ(*back == c.value, c.exact) << c.name;
  }
  EXPECT_TRUE(ReadsBackExactly(NoFields{}));
  // Records with optional, nested, list or map members are not known.
  Job job;
  // Both records are newly built, so the refusal comes from the kinds of member they have. A false
  // answer must be read as "not known to be exact".
  EXPECT_FALSE(ReadsBackExactly(job));
  EXPECT_FALSE(ReadsBackExactly(Limits{}));
}

// The three int lists hold the same type and differ only in their field options, which sets the
// three ways of writing an empty list side by side.
struct Lists {
  std::vector<int> plain;
  std::vector<int> as_null;
  std::vector<int> omitted;
  Bytes bytes_null;
  std::map<std::string, int> map_null;
  std::string text;
  double zero = 0;
};
// text carries both options. When it is empty it is left out rather than written as null, so
// omitempty takes precedence over nullempty.
QB_JSON_FIELDS(Lists, field("plain", &Lists::plain), field("as_null", &Lists::as_null, nullempty),
               field("omitted", &Lists::omitted, omitempty), field("bytes_null", &Lists::bytes_null, nullempty),
               field("map_null", &Lists::map_null, nullempty), field("text", &Lists::text, omitempty, nullempty),
               field("zero", &Lists::zero, omitempty));

TEST(Bind, AbsentListsAsNullWhereDeclared) {
  Lists l;
  EXPECT_EQ(*Marshal(l), R"({"plain":[],"as_null":null,"bytes_null":null,"map_null":null})");
  l.as_null = {1};
  l.omitted = {2};
  l.bytes_null = {0xff};
  l.map_null = {{"k", 3}};
  l.text = "t";
  l.zero = -0.0;  // Go's omitempty treats negative zero as empty too
  // "/w==" is base64 for the single byte 0xff. plain is still empty and still written as [], while
  // zero stays absent because -0.0 compares equal to 0.
  EXPECT_EQ(*Marshal(l), R"({"plain":[],"as_null":[1],"omitted":[2],"bytes_null":"/w==","map_null":{"k":3},"text":"t"})");
  // Null is accepted for every list and map here, plain included: nullempty affects writing, not
  // reading.
  Lists back = *Unmarshal<Lists>(R"({"plain":null,"as_null":null,"bytes_null":null,"map_null":null})");
  EXPECT_TRUE(back.plain.empty() && back.as_null.empty() && back.bytes_null.empty() && back.map_null.empty());
}

// Puts side by side the two ways to hold arbitrary JSON, as source text and as a parsed Value, and
// the two ways to hold bytes, as base64 and as a list of numbers.
struct Envelope {
  RawJSON body;
  Value any;
  Bytes blob;
  std::array<uint8_t, 3> digest{};
  Time at;
};
QB_JSON_FIELDS(Envelope, field("body", &Envelope::body), field("any", &Envelope::any, omitempty),
               field("blob", &Envelope::blob), field("digest", &Envelope::digest), field("at", &Envelope::at));

TEST(Bind, RawValuesBytesArraysAndTimes) {
  // The odd spacing, the escaped letter and the number 2.0 are there to tell text that is kept
  // from text that is written anew.
  std::string text =
      R"({"body" : { "b":[1, 2.0], "a" : "\u0041<" } ,"any":[true,{"x":1e5}],"blob":"AAEC/w==",)"
      R"("digest":[1,2,3,4],"at":"2024-05-01T12:20:30.000000001+02:00"})";
  Result<Envelope> e = Unmarshal<Envelope>(text);
  ASSERT_TRUE(e) << e.error().Message();
  // The raw member holds the value's own text from its first brace to its last, inner spaces and
  // escapes included.
  EXPECT_EQ(e->body.text, R"({ "b":[1, 2.0], "a" : "\u0041<" })");
  EXPECT_EQ(*Write(e->any), R"([true,{"x":1e5}])");
  EXPECT_EQ(e->blob, (Bytes{0, 1, 2, 0xff}));
  // The fourth number has no place in an array of three and is dropped without an error.
  EXPECT_EQ(e->digest, (std::array<uint8_t, 3>{1, 2, 3}));
  // 12:20:30 at +02:00 is 10:20:30 UTC, 1714558830 seconds after the epoch. The extra nanosecond
  // shows that the last fraction digit survives.
  EXPECT_EQ(e->at, Time(std::chrono::seconds(1714558830)) + std::chrono::nanoseconds(1));
  EXPECT_EQ(*Marshal(*e),
            R"({"body":{"b":[1,2.0],"a":"\u0041\u003c"},"any":[true,{"x":1e5}],"blob":"AAEC/w==",)"
            R"("digest":[1,2,3],"at":"2024-05-01T10:20:30.000000001Z"})");

  // A short array fills with zeros; Go's decoder skips line breaks in base64.
  Envelope f = *Unmarshal<Envelope>("{\"digest\":[9],\"blob\":\"AA\\r\\nEC\",\"body\":null}");
  EXPECT_EQ(f.digest, (std::array<uint8_t, 3>{9, 0, 0}));
  // The text carries JSON escapes, which the reader turns into a real CR and LF inside the base64
  // before the bytes are decoded.
  EXPECT_EQ(f.blob, (Bytes{0, 1, 2}));
  // Null does not empty a raw member; it is a JSON value like others and its text is kept.
  EXPECT_EQ(f.body.text, "null");

  // Malformed content counts as a type error too: missing base64 padding here, then a space where
  // the time needs a T, a number for a time, and 256 in an array of bytes.
  EXPECT_TRUE(Is(Unmarshal<Envelope>(R"({"blob":"AAE"})").error(), ErrType));
  EXPECT_TRUE(Is(Unmarshal<Envelope>(R"({"at":"2024-05-01 10:20:30Z"})").error(), ErrType));
  EXPECT_TRUE(Is(Unmarshal<Envelope>(R"({"at":0})").error(), ErrType));
  EXPECT_TRUE(Is(Unmarshal<Envelope>(R"({"digest":[256]})").error(), ErrType));

  // Decoded from a Value built in code, a raw field gets the value's text.
  Value doc = Value::ObjectOf();
  // A value built in code has no source text to copy, so it is written in the default style, which
  // escapes the <.
  doc.Add("body", Value::ArrayOf({Value::Int(1), Value::String("<")}));
  Envelope g;
  ASSERT_FALSE(Decode(doc, g));
  EXPECT_EQ(g.body.text, R"([1,"\u003c"])");
}

// A type with its own form: an enumeration written as its name.
enum class Phase { kIdle, kRunning };

// The binding's templates come before this function, so they find it through the namespace of
// Phase. The three functions for Phase have to stay in that namespace.
void JSONEncode(Writer& w, const Phase& p) { w.String(p == Phase::kIdle ? "IDLE" : "RUNNING"); }

// out is assigned only on a match, so a failed decode leaves it alone. The kind is tested before
// the string is read, and ctx supplies the path for the message. An empty Error means success.
Error JSONDecode(const Value& in, Phase& out, DecodeContext& ctx) {
  if (in.is_string() && in.string_value() == "IDLE") {
    out = Phase::kIdle;
  } else if (in.is_string() && in.string_value() == "RUNNING") {
    out = Phase::kRunning;
  } else {
    return ctx.TypeError(in, "Phase");
  }
  return {};
}

// Lets omitempty treat kIdle as absent. That is lossless for Step, whose phase defaults to kIdle.
bool JSONEmpty(const Phase& p) { return p == Phase::kIdle; }

struct Step {
  Phase phase = Phase::kIdle;
  std::vector<Phase> seen;
};
QB_JSON_FIELDS(Step, field("phase", &Step::phase, omitempty), field("seen", &Step::seen));

TEST(Bind, CustomFormsTakePartLikeBuiltIns) {
  Step s;
  s.seen = {Phase::kRunning, Phase::kIdle};
  // phase is idle and left out, but the idle element in seen is written: omitempty judges the
  // member, not the elements of a list.
  EXPECT_EQ(*Marshal(s), R"({"seen":["RUNNING","IDLE"]})");
  s.phase = Phase::kRunning;
  Step back = *Unmarshal<Step>(*Marshal(s));
  EXPECT_EQ(back.phase, Phase::kRunning);
  EXPECT_EQ(back.seen, s.seen);
  Result<Step> bad = Unmarshal<Step>(R"({"seen":["GONE"]})");
  ASSERT_FALSE(bad);
  // The type name is the text JSONDecode passes to TypeError, and the path is that of the list,
  // without an index.
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal string into field seen of type Phase");
}

TEST(Bind, SortedMarshalAndDocumentModel) {
  Job j;
  j.job_id = "z<";
  j.labels = {{"b", "1"}, {"a", "2"}};
  WriteOptions sorted;
  sorted.sort_keys = true;
  // Sorting reaches the record's own members: limits now precedes state, although state is
  // declared first. The labels come ordered from std::map in any case.
  EXPECT_EQ(*Marshal(j, sorted), R"({"job_id":"z\u003c","labels":{"a":"2","b":"1"},"limits":{"port":0},"state":""})");
  // sort_keys stays set, so the only change in the output is that < is no longer escaped.
  sorted.strings = StringStyle::kRFC8785;
  EXPECT_EQ(*Marshal(j, sorted), R"({"job_id":"z<","labels":{"a":"2","b":"1"},"limits":{"port":0},"state":""})");
  Value v = *ToValue(j);
  EXPECT_EQ(v.object()[0].key, "job_id");
  // The model keeps a number as its text, so the port is compared with "0" and not with an
  // integer.
  EXPECT_EQ(v.Find("limits")->Find("port")->number_text(), "0");
}

TEST(Bind, WriterErrorsReachTheCaller) {
  Lists l;
  // NaN is not equal to zero, so omitempty does not drop the member and the value reaches the
  // writer, which has no JSON form for it.
  l.zero = std::numeric_limits<double>::quiet_NaN();
  Result<std::string> r = Marshal(l);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrUnsupportedValue));
  Envelope e;
  // Anything can be assigned to raw text in code, so it is checked when it is written; Marshal
  // reports it instead of emitting broken JSON.
  e.body.text = "{not json";
  EXPECT_TRUE(Is(Marshal(e).error(), ErrInvalidRaw));
}


struct secretAnswer {
  std::string access_token;
  std::string kind;
};
QB_JSON_FIELDS(secretAnswer, field("access_token", &secretAnswer::access_token), field("kind", &secretAnswer::kind));

// A document read as secret leaves no piece of its strings in a freed block
// (an escape makes the reader grow its string); read as usual, it does.
TEST(Bind, SecretDocumentsLeaveNoCopyBehind) {
  if (!qb::test::FreedSecretScan::Available()) GTEST_SKIP() << "freed blocks are scanned in the AddressSanitizer build";
  std::string text = R"({"access_token":"tok_5d2a9c7e3f1b8d4a\u00e9_6c0e2f9b7d3a5c1e","kind":"session"})";
  DecodeOptions secret = DecodeOptions::Lenient();
  // Both runs start from the lenient preset, so this flag is their only difference.
  secret.read.secret = true;
  // The second pass is the control: unless the scan finds copies after a usual read, finding none
  // after a secret read would prove nothing.
  for (const bool wiped : {true, false}) {
    SCOPED_TRACE(wiped ? "secret" : "usual");
    // The needle is the part before the escape, so a half-built string given up while growing is
    // found too.
    std::vector<std::string> needles{"tok_5d2a9c7e3f1b8d4a"};
    std::vector<qb::test::FreedSecretCopy> copies;
    {
      // The scan has to start before decoding to see the blocks freed by it. text holds the token
      // as well, but it outlives the scan and so is not among them.
      qb::test::FreedSecretScan scan(std::move(needles));
      auto decoded = Unmarshal<secretAnswer>(text, wiped ? secret : DecodeOptions::Lenient());
      ASSERT_TRUE(decoded) << decoded.error().Message();
      EXPECT_EQ(decoded->access_token, "tok_5d2a9c7e3f1b8d4a\xc3\xa9_6c0e2f9b7d3a5c1e");
      EXPECT_EQ(decoded->kind, "session");
      // The decoded string belongs to the caller, who has to wipe it; that happens after the
      // comparisons, which still need its contents.
      crypto::Wipe(decoded->access_token);
      // Taken while decoded is still alive, so its destruction plays no part in the result. copies
      // is declared outside the block to outlast the scan.
      copies = scan.Stop();
    }
    if (wiped) {
      EXPECT_TRUE(copies.empty()) << qb::test::DescribeCopies(copies);
    } else {
      EXPECT_FALSE(copies.empty()) << "the usual reading frees its document unwiped";
    }
  }
}

}  // namespace
}  // namespace qb::json
