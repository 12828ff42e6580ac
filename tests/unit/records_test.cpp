// Reading and writing the strict records: Settings, Job and NewJob.
#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/record.h"
#include "queue/job.h"
#include "settings/settings.h"

namespace kivo {
namespace {

using settings::Settings;
using queue::Job;
using queue::JobStatus;
using queue::NewJob;

// Reads through both paths (text straight into the record, and a parsed value as command
// arguments arrive) and checks that they agree.
template <class R>
std::expected<R, std::string> read_text(std::string_view text) {
  // The text path reads the record straight from the characters, so it still sees things a parsed
  // value has lost, such as repeated keys.
  auto direct = json::read_record_text<R>(text);
  auto v = json::parse_strict(text);
  // A parse error becomes the via-value result, so both sides fail together on malformed text.
  auto via_value = v ? json::read_record<R>(*v) : std::expected<R, std::string>(std::unexpected(v.error()));
  // Both paths must agree on success or failure. Only the direct path's error text is returned for
  // callers to check.
  EXPECT_EQ(direct.has_value(), via_value.has_value()) << text;
  if (direct && via_value) {
    EXPECT_EQ(*direct, *via_value) << text;
  }
  return direct;
}

TEST(SettingsRecord, DefaultsAndPartialForms) {
  // An empty object and an empty array both give the default Settings, because every field has a
  // default.
  EXPECT_EQ(read_text<Settings>("{}").value(), Settings{});
  EXPECT_EQ(read_text<Settings>("[]").value(), Settings{});
  // The array form fills fields by position in declaration order. Later fields keep their
  // defaults, so turbo stays true.
  auto two = read_text<Settings>(R"(["/media/films", 5])").value();
  EXPECT_EQ(two.downloadDir, "/media/films");
  EXPECT_EQ(two.maxConcurrent, 5u);
  EXPECT_EQ(two.turbo, true);
  // Unknown keys are skipped however deeply nested their values are, and known keys around them
  // still apply.
  auto unknown = read_text<Settings>(R"({"nested":{"a":[1,2]},"list":[null],"turbo":false})").value();
  EXPECT_FALSE(unknown.turbo);
  // 4294967295 is the largest u32, so it is accepted. The case list below refuses one more.
  EXPECT_EQ(read_text<Settings>(R"({"speedLimitKb":4294967295})").value().speedLimitKb, 4294967295u);
}

TEST(SettingsRecord, OneBadValueRejectsTheRecord) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  // Each case holds one bad value, and its error must contain error_part, which names the expected
  // type and the key. 3.0 and 1e1 are refused although they are whole, because an integer field
  // takes only integer syntax. "Turbo" differs in case, so it is an unknown key and the later
  // "turbo":1 fails. The long array runs past the last field.
  const Case cases[] = {
      {R"({"maxConcurrent":-1})", "invalid value: integer `-1`, expected u32 (key `maxConcurrent` of struct Settings)"},
      {R"({"maxConcurrent":2.5})", "invalid type: floating point `2.5`"},
      {R"({"maxConcurrent":3.0})", "invalid type: floating point"},
      {R"({"maxConcurrent":1e1})", "invalid type: floating point"},
      {R"({"maxConcurrent":"3"})", "invalid type: string \"3\", expected u32"},
      {R"({"speedLimitKb":4294967296})", "invalid value: integer `4294967296`"},
      {R"({"turbo":null})", "invalid type: null, expected a boolean (key `turbo` of struct Settings)"},
      {R"({"downloadDir":7})", "key `downloadDir`"},
      {R"({"Turbo":true,"turbo":1})", "key `turbo`"},
      {R"({"turbo":true,"x":{},"turbo":true})", "duplicate key `turbo`"},
      {R"({"turbo":true} 1)", "trailing characters"},
      {R"("settings")", "expected struct Settings"},
      {"[\"\",3,\"1080\",\"video\",\"mp4\",\"mp3\",true,true,16,false,\"en\",\"\",true,true,false,0,false,false,\"\","
       "true,\"02:00\",\"\",\"extra\"]",
       "expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Settings>(c.text);
    // ASSERT stops at a case that wrongly succeeds, because r.error() below needs an error.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(SettingsRecord, UnknownKeysAreSkippedWhateverTheyHold) {
  // Only the text form can carry these: a parsed value has already refused the repeated keys.
  for (const char* text : {R"({"unknown":1,"unknown":2,"turbo":false})", R"({"unknown":{"a":1,"a":[2]},"turbo":false})",
                           R"({"turbo":false,"list":[{"a":1,"a":2}]})"}) {
    // Repeats are refused only for known keys. A repeated unknown key, or a repeat inside an
    // unknown value, is skipped along with it.
    auto r = json::read_record_text<Settings>(text);
    ASSERT_TRUE(r.has_value()) << text << " -> " << r.error();
    EXPECT_FALSE(r->turbo) << text;
  }
  // The skipped value breaks off mid-object, so skipping still scans the syntax and fails.
  EXPECT_FALSE(json::read_record_text<Settings>(R"({"unknown":{"a":1,)").has_value()) << "the syntax is still checked";
}

TEST(SettingsRecord, WrittenFormsKeepDeclarationOrder) {
  Settings s;
  s.downloadDir = "C:\\Media";
  const std::string pretty = json::write_record_pretty(s);
  // The first 37 characters cover the brace, the backslash written as two, and the start of the
  // next key. They show two-space indent, one key per line and declaration order.
  EXPECT_EQ(pretty.substr(0, 37), "{\n  \"downloadDir\": \"C:\\\\Media\",\n  \"ma");
  // The last field closes the pretty form with no trailing comma.
  EXPECT_TRUE(pretty.ends_with("\"scheduleTime\": \"02:00\",\n  \"afterDone\": \"\"\n}"));
  EXPECT_EQ(read_text<Settings>(pretty).value(), s);
  const std::string compact = json::write_record(s);
  EXPECT_TRUE(compact.starts_with(R"({"downloadDir":"C:\\Media","maxConcurrent":3,"defaultQuality":"1080",)"));
  // The compact form has no separator spaces, and with these values no space appears anywhere.
  EXPECT_EQ(compact.find(' '), std::string::npos);
}

TEST(JobRecord, MissingKeysTakeTheDefaultRecord) {
  // Keys that are not given take a default Job's values, and the unknown nested value is skipped.
  auto j = read_text<Job>(R"({"id":"a1","url":"https://x.test/v","extra":{"deep":[1,{"x":null}]}})").value();
  Job expected;
  expected.id = "a1";
  expected.url = "https://x.test/v";
  EXPECT_EQ(j, expected);
  EXPECT_EQ(j.eta, 0);
  EXPECT_EQ(j.status, JobStatus::queued);
}

TEST(JobRecord, TypeRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;
  };
  // eta takes a negative value but total does not. progress takes an integer. status must be a
  // lower-case variant name or a one-key object holding null. Duplicate keys are found after
  // escapes are decoded, wherever the second copy comes.
  const Case cases[] = {
      {R"({"eta":-1})", true, ""},
      {R"({"progress":100})", true, ""},
      {R"({"status":"done"})", true, ""},
      {R"({"status":{"paused":null}})", true, ""},
      {R"({"total":-1})", false, "invalid value: integer `-1`, expected u64 (key `total` of struct Job)"},
      {R"({"convLevel":256})", false, "expected u8"},
      {R"({"title":null})", false, "key `title`"},
      {R"({"status":"Done"})", false,
       "unknown variant `Done`, expected one of `queued`, `running`, `processing`, `paused`, `done`, `error`, "
       "`canceled`, `scheduled`"},
      {R"({"status":"cancelled"})", false, "unknown variant `cancelled`"},
      {R"({"status":{"paused":1}})", false, "key `status`"},
      {R"({"id":"a","id":"b"})", false, "duplicate key `id`"},
      {R"({"\u0069d":"a","caf\u00e9":1,"naïve":2})", true, ""},  // keys with escapes or UTF-8
      {R"({"id":"a","\u0069d":"b"})", false, "duplicate key `id`"},
      {R"({"startAt":1,"id":"a","url":"u","id":"b"})", false, "duplicate key `id`"},  // out of order
      {R"({"title":5})", false, "invalid type: integer `5`, expected a string (key `title` of struct Job)"},
      {R"({"title":["x"]})", false, "invalid type: sequence, expected a string (key `title` of struct Job)"},
      {R"({"title":"a\qb"})", false, "invalid escape in a string"},
      {R"({"startAt":1.5})", false, "expected i64"},
      {R"(5)", false, "expected struct Job"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Job>(c.text);
    // This is EXPECT, not ASSERT: a wrong verdict is reported, and the error check below is
    // guarded by the if.
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
    }
  }
}

TEST(JobRecord, WrittenFormsAndCookieFile) {
  // cookieFile is read from text, but the checks below show it is never written.
  auto j = read_text<Job>(R"({"id":"x","progress":100,"cookieFile":"/tmp/c.txt","status":"running"})").value();
  EXPECT_EQ(j.cookieFile, "/tmp/c.txt");
  const std::string text = json::write_record(j);
  EXPECT_TRUE(text.starts_with(R"({"id":"x","url":"",)"));
  EXPECT_TRUE(text.ends_with(R"("autoDir":false,"startAt":0})"));
  // progress is written as a floating value, so the 100 read in comes back as 100.0.
  EXPECT_NE(text.find(R"("progress":100.0)"), std::string::npos);
  EXPECT_NE(text.find(R"("status":"running")"), std::string::npos);
  EXPECT_EQ(text.find("cookieFile"), std::string::npos);
  auto back = read_text<Job>(text).value();
  EXPECT_TRUE(back.cookieFile.empty());
  // The field is restored by hand because the written form drops it. Every other field must
  // round-trip.
  back.cookieFile = j.cookieFile;
  EXPECT_EQ(back, j);

  std::string sorted;
  // The sorted form orders keys alphabetically, unlike write_record, which keeps declaration
  // order.
  json::append_record_sorted(sorted, j);
  EXPECT_TRUE(sorted.starts_with(R"({"autoDir":false,"convLevel":0,"created":0,)"));
  EXPECT_TRUE(sorted.ends_with(R"("total":0,"url":""})"));
  // Parsed back, the sorted text holds the same keys and values as record_value gives.
  EXPECT_EQ(json::Value::parse(sorted), json::record_value(j));
}

TEST(JobRecord, ArrayForm) {
  auto j = read_text<Job>(R"(["id1","https://a.test/"])").value();
  EXPECT_EQ(j.id, "id1");
  EXPECT_EQ(j.url, "https://a.test/");
  std::string many = "[";
  for (int i = 0; i < 34; ++i) many += i ? ",\"\"" : "\"\"";
  many += "]";
  EXPECT_FALSE(read_text<Job>(many).has_value());
}

TEST(NewJobRecord, RequiredAndOptionalFields) {
  // Only url, kind, quality and format are required. subs defaults to false and the optional
  // fields stay empty.
  auto minimal = read_text<NewJob>(R"({"url":"https://a.test/","kind":"video","quality":"best","format":"mp4"})").value();
  EXPECT_FALSE(minimal.subs);
  EXPECT_FALSE(minimal.title.has_value());
  // For optional fields, null means absent. The floating duration accepts an integer, and startAt
  // takes values beyond 32 bits.
  auto nulls = read_text<NewJob>(
                   R"({"url":"u","kind":"k","quality":"q","format":"f","title":null,"duration":90,"startAt":1700000000000})")
                   .value();
  EXPECT_FALSE(nulls.title.has_value());
  EXPECT_EQ(nulls.duration, 90.0);
  EXPECT_EQ(nulls.startAt, 1700000000000);

  struct Case {
    const char* text;
    const char* error_part;
  };
  // subs is not optional, so null is refused. startAt refuses float syntax even for whole numbers.
  // The object form reports a bad value before a missing key. A 12-element array is too short, yet
  // the error cites the full 17.
  const Case cases[] = {
      {R"({"url":"u","quality":"q"})", "missing field `kind` in struct NewJob"},
      {R"({"kind":"k","quality":"q","format":"f"})", "missing field `url`"},
      {R"({"url":"u","kind":"k","quality":"q","format":"f","subs":null})", "key `subs`"},
      {R"({"url":"u","kind":"k","quality":"q","format":"f","startAt":1.0})", "key `startAt`"},
      {R"({"url":"u","kind":"k","quality":"q","format":"f","startAt":1e3})", "key `startAt`"},
      {R"({"url":null,"kind":"k","quality":"q","format":"f"})", "key `url`"},
      {R"({"subs":null})", "key `subs`"},  // a bad value is reported before a missing key
      {R"(["u",null,null,null,null,"k","q","f",false,null,null,null])", "invalid length 12, expected struct NewJob with 17 elements"},
      {R"(true)", "expected struct NewJob"},
  };
  for (const auto& c : cases) {
    auto r = read_text<NewJob>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(NewJobRecord, ArrayFormMatchesObjectForm) {
  auto obj = read_text<NewJob>(
                 R"({"url":"u","title":"t","thumbnail":null,"site":"s","duration":1.5,"kind":"audio","quality":"best",)"
                 R"("format":"mp3","subs":true,"dir":"/d","playlist":null,"referer":"r","cookieRef":"c1","infoRef":"i",)"
                 R"("fileName":"f","section":"1-2","startAt":5})")
                 .value();
  auto arr = read_text<NewJob>(
                 R"(["u","t",null,"s",1.5,"audio","best","mp3",true,"/d",null,"r","c1","i","f","1-2",5])")
                 .value();
  // Array elements follow the object's key order, so both forms give equal records.
  EXPECT_EQ(obj, arr);
  // Thirteen elements are accepted, and the positions after them stay empty.
  auto thirteen = read_text<NewJob>(R"(["u","t",null,"s",1.5,"audio","best","mp3",true,"/d",null,"r","c1"])").value();
  EXPECT_FALSE(thirteen.infoRef.has_value());
  EXPECT_FALSE(thirteen.startAt.has_value());
}

}  // namespace
}  // namespace kivo
