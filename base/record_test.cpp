/*
 * Tests decodeRecord, which parses a JSON document and gives a RecordReader to a callback; the
 * callback binds keys to fields with text, int32, object and objectList. The tables pin down how
 * keys match (exact match first, then letter case ignored, and the later member wins), what a null
 * does, and how int32 and string values convert. They also fix the exact error texts, with byte
 * offsets for syntax errors and dotted paths for nested fields. The last tests check the order in
 * which nested list and object callbacks fire. Each case decodes into a freshly defaulted record,
 * so a field that was left alone still holds its default.
 */
#include "base/record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrel {
namespace {

// A small record like the configuration file.
struct Settings {
  // These defaults are what a case expects back when its key is missing or null.
  std::string Mode = "default";
  std::string Url = "https://built-in";
  std::int32_t Seconds = 5;
};

// A field keeps its value when its key is absent or null, so the caller must set s up beforehand;
// the reader callback only declares which key feeds which field.
Result<void> decodeSettings(std::string_view text, Settings& s) {
  return decodeRecord(text, [&](RecordReader& r) {
    r.text("mode", s.Mode);
    r.text("server_url", s.Url);
    r.int32("reconnect_seconds", s.Seconds);
  });
}

TEST(Record, DecodesFieldsByKey) {
  struct Case {
    std::string text;
    std::string mode;
    // The table writes the smallest int32 as -2147483647 - 1 because the literal 2147483648 does
    // not fit an int32 before it is negated.
    std::int32_t seconds;
  } cases[] = {
      {"{}", "default", 5},
      {" {\"mode\":\"a\"} \n", "a", 5},
      {R"({"mode":"a","unknown":{"x":[1,2,{"y":null}]},"other":1.5e3})", "a", 5},
      {R"({"mode":null,"reconnect_seconds":null})", "default", 5},
      {"null", "default", 5},  // a null document leaves every field as it was
      // Exact match first, then letter case ignored; the later member wins.
      {R"({"MODE":"a"})", "a", 5},
      {R"({"mode":"a","MODE":"b"})", "b", 5},
      {R"({"Mode":"a","mode":"b","Mode":"c"})", "c", 5},
      {R"({"mode":"a","mode":null})", "a", 5},
      {"{\"mod\xc3\xa9\":\"a\"}", "default", 5},
      {"{\"\xc5\xbf"
       "erver_url\":\"x\",\"MODE\":\"m\"}",
       "m", 5},  // long s folds to s
      {"{\"reconnect_\xc5\xbf"
       "econds\":7}",
       "default", 7},
      {"{\"mode\\u0041\":\"a\"}", "default", 5},  // "modeA" is another key
      {R"({"mod\u0065":"escaped key"})", "escaped key", 5},
      // Integers: any int32 literal.
      {R"({"reconnect_seconds":-3})", "default", -3},
      {R"({"reconnect_seconds":0})", "default", 0},
      {R"({"reconnect_seconds":-0})", "default", 0},
      {R"({"reconnect_seconds":2147483647})", "default", 2147483647},
      {R"({"reconnect_seconds":-2147483648})", "default", -2147483647 - 1},
      {R"({"RECONNECT_SECONDS":1,"reconnect_seconds":2})", "default", 2},
      // Strings: escapes, and one U+FFFD per byte that is not valid UTF-8.
      {R"({"mode":"a\"b\\c\/d\b\f\n\r\t\u00e9\u2028"})", "a\"b\\c/d\b\f\n\r\t\xc3\xa9\xe2\x80\xa8",
       5},
      {R"({"mode":"\ud83d\ude00"})", "\xf0\x9f\x98\x80", 5},
      {R"({"mode":"\ud83d"})", "\xef\xbf\xbd", 5},
      {R"({"mode":"\ude00\ud83d\u0041"})",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "A",
       5},
      {R"({"mode":"\u0000"})", std::string("\0", 1), 5},
      {"{\"mode\":\"a\xff\xfe"
       "b\"}",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b",
       5},
      {"{\"mode\":\"\xed\xa0\x80\"}", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 5},
      {"{\"mode\":\"\xe4\xb8\xad\"}", "\xe4\xb8\xad", 5},
      {"{\"mode\":\"  token \"}", "  token ", 5},  // texts are used exactly as written
  };
  for (const auto& c : cases) {
    // A new Settings for each case, so no case can pass on a value left behind by an earlier one.
    Settings s;
    auto ok = decodeSettings(c.text, s);
    // The streamed message is evaluated only when the assertion fails, so error() is read only
    // when ok holds an error.
    ASSERT_TRUE(ok) << c.text << ": " << ok.error().text;
    EXPECT_EQ(s.Mode, c.mode) << c.text;
    EXPECT_EQ(s.Seconds, c.seconds) << c.text;
  }
}

// Errors name the field by its registered key even when the input spelled it differently
// (RECONNECT_SECONDS), and quote a rejected number exactly as written (1.0, 1e2).
TEST(Record, RejectsWrongTypesAndBadJson) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"reconnect_seconds":"5"})",
       R"(json: cannot decode string into field "reconnect_seconds" of type int32)"},
      {R"({"reconnect_seconds":5.5})",
       R"(json: cannot decode number 5.5 into field "reconnect_seconds" of type int32)"},
      {R"({"reconnect_seconds":1.0})",
       R"(json: cannot decode number 1.0 into field "reconnect_seconds" of type int32)"},
      {R"({"reconnect_seconds":1e2})",
       R"(json: cannot decode number 1e2 into field "reconnect_seconds" of type int32)"},
      {R"({"RECONNECT_SECONDS":2147483648})",
       R"(json: cannot decode number 2147483648 into field "reconnect_seconds" of type int32)"},
      {R"({"reconnect_seconds":-2147483649})",
       R"(json: cannot decode number -2147483649 into field "reconnect_seconds" of type int32)"},
      {R"({"reconnect_seconds":99999999999999999999})",
       R"(json: cannot decode number 99999999999999999999 into field "reconnect_seconds" of type int32)"},
      {R"({"reconnect_seconds":true})",
       R"(json: cannot decode bool into field "reconnect_seconds" of type int32)"},
      {R"({"mode":5})", R"(json: cannot decode number 5 into field "mode" of type string)"},
      {R"({"mode":{}})", R"(json: cannot decode object into field "mode" of type string)"},
      {R"({"mode":["a"]})", R"(json: cannot decode array into field "mode" of type string)"},
      {R"({"mode":"ok","Mode":false})",
       R"(json: cannot decode bool into field "mode" of type string)"},
      {"[1]", "json: cannot decode array into record"},
      {"\"x\"", "json: cannot decode string into record"},
      {"5", "json: cannot decode number into record"},
      {"", "invalid JSON: syntax error at byte 0: unexpected end of input"},
      {"  ", "invalid JSON: syntax error at byte 2: unexpected end of input"},
      {"\xef\xbb\xbf{}", "invalid JSON: syntax error at byte 0: unexpected byte-order mark"},
      {"{} {}", "invalid JSON: syntax error at byte 3: unexpected character '{' after the value"},
      {"{\"mode\":\"a\",}", "invalid JSON: syntax error at byte 12: unexpected character '}'"},
      {"{\"mode\" \"a\"}", "invalid JSON: syntax error at byte 8: unexpected character '\"'"},
      {"{'mode':1}", "invalid JSON: syntax error at byte 1: unexpected character '''"},
      {"{\"mode\":\"a}",
       "invalid JSON: syntax error at byte 11: unexpected end of input in string"},
      {"{\"mode\":\"a\nb\"}",
       "invalid JSON: syntax error at byte 10: unexpected byte 0x0a (a control character) in "
       "string"},
      {"{\"mode\":\"\\x\"}",
       "invalid JSON: syntax error at byte 10: invalid escape character 'x' in string"},
      {"{\"mode\":\"\\u12\"}",
       "invalid JSON: syntax error at byte 11: invalid \\u escape in string"},
      {R"({"reconnect_seconds":01})",
       "invalid JSON: syntax error at byte 22: unexpected character '1'"},
      {R"({"reconnect_seconds":+1})",
       "invalid JSON: syntax error at byte 21: unexpected character '+'"},
      {R"({"reconnect_seconds":1.})",
       "invalid JSON: syntax error at byte 23: unexpected character '}'"},
      {R"({"reconnect_seconds":-})",
       "invalid JSON: syntax error at byte 22: unexpected character '}'"},
      {R"({"mode":tru})", "invalid JSON: syntax error at byte 11: unexpected character '}'"},
      {std::string("{\"mode\":\"a\"}\0", 13),
       "invalid JSON: syntax error at byte 12: unexpected byte 0x00 after the value"},
      {"\xff", "invalid JSON: syntax error at byte 0: unexpected byte 0xff"},
      {std::string(1001, '['),
       "invalid JSON: syntax error at byte 1000: nesting deeper than 1000 levels"},
      // The whole document is read before a wrong type is reported: a syntax error anywhere
      // wins, and the first wrong type in input order is the one named.
      {R"({"mode":5,"x":[1,})", "invalid JSON: syntax error at byte 17: unexpected character '}'"},
      {R"({"mode":5,"mode":true,"reconnect_seconds":"x"})",
       R"(json: cannot decode number 5 into field "mode" of type string)"},
      {R"("x",)", "invalid JSON: syntax error at byte 3: unexpected character ',' after the value"},
      {R"({"unknown":5,"mode":{"a":[1,"b"]}})",
       R"(json: cannot decode object into field "mode" of type string)"},
  };
  for (const auto& c : cases) {
    Settings s;
    auto ok = decodeSettings(c.text, s);
    ASSERT_FALSE(ok) << c.text;
    // The whole text is compared, so any change to an error message's wording or byte offset must
    // be matched here.
    EXPECT_EQ(ok.error().text, c.error) << c.text;
  }
  // 1000 levels are fine, in an unknown member.
  Settings s;
  // The record object is level 1 and the 999 brackets bring the depth to exactly 1000, the most
  // accepted; the 1001-bracket case above fails at byte 1000, where the 1001st level opens.
  std::string deep = "{\"x\":" + std::string(999, '[') + std::string(999, ']') + "}";
  EXPECT_TRUE(decodeSettings(deep, s));
}

// Records nested like a poll answer: an optional object holding a list of objects.
struct File {
  std::string Path;
  std::string Content;
};
struct JobRecord {
  std::string ID;
  // Zero is the value describe prints when a job object has no timeout_seconds member.
  std::int32_t Timeout = 0;
  std::vector<File> Files;
};
struct Answer {
  std::string Type;
  // Engaged by the object's present callback and reset by its absent callback; describe prints
  // "no-job" while it is empty.
  std::optional<JobRecord> Job;
};

// object takes a field callback, then a present callback and an absent callback; objectList takes
// an element callback and a clear callback. The nested callbacks dereference a.Job, so they rely
// on the present callback having engaged it.
Result<void> decodeAnswer(std::string_view text, Answer& a) {
  return decodeRecord(text, [&](RecordReader& r) {
    r.text("type", a.Type);
    r.object(
        "job",
        [&](RecordReader& j) {
          j.text("id", a.Job->ID);
          j.int32("timeout_seconds", a.Job->Timeout);
          j.objectList(
              "files",
              [&](RecordReader& f) {
                // A new File is added for every element, null ones included, which is why a null
                // element shows up as an empty "=;" entry.
                File& file = a.Job->Files.emplace_back();
                f.text("path", file.Path);
                f.text("content_base64", file.Content);
              },
              [&] { a.Job->Files.clear(); });
        },
        [&] { a.Job.emplace(); }, [&] { a.Job.reset(); });
  });
}

std::string describe(const Answer& a) {
  std::string out = a.Type;
  if (!a.Job) return out + " no-job";
  // An empty ID leaves two spaces in a row, e.g. "execute_job job  0 []" for a bare {}.
  out += " job " + a.Job->ID + " " + std::to_string(a.Job->Timeout) + " [";
  for (const File& f : a.Job->Files) out += f.Path + "=" + f.Content + ";";
  return out + "]";
}

// Keys match by case here too, at every depth: "TYPE", "Job", "ID" and "PATH" all bind.
TEST(Record, NestedObjectsAndLists) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"type":"none"})", "none no-job"},
      {R"({"type":"execute_job","job":null})", "execute_job no-job"},
      {R"({"type":"execute_job","job":{}})", "execute_job job  0 []"},
      {R"({"TYPE":"execute_job","Job":{"ID":"j1","timeout_seconds":30,"extra":[1]}})",
       "execute_job job j1 30 []"},
      {R"({"job":{"id":"j","files":null}})", " job j 0 []"},
      {R"({"job":{"id":"j","files":[]}})", " job j 0 []"},
      {R"({"job":{"files":[{"path":"a/b","content_base64":"QQ=="},{"PATH":"c"}]}})",
       " job  0 [a/b=QQ==;c=;]"},
      {R"({"job":{"files":[null,{"path":"x"}]}})", " job  0 [=;x=;]"},
      // Later members win: a second object merges into the first, a null drops it, a second
      // list replaces the first.
      {R"({"job":{"id":"a","timeout_seconds":5},"job":{"id":"b"}})", " job b 5 []"},
      {R"({"job":{"id":"a"},"job":null})", " no-job"},
      {R"({"job":{"id":"a"},"job":null,"job":{"timeout_seconds":1}})", " job  1 []"},
      {R"({"job":{"files":[{"path":"1"}],"FILES":[{"path":"2"}]}})", " job  0 [2=;]"},
      {R"({"job":{"files":[{"path":"1"}],"files":null}})", " job  0 []"},
  };
  for (const auto& c : cases) {
    Answer a;
    auto ok = decodeAnswer(c.text, a);
    ASSERT_TRUE(ok) << c.text << ": " << ok.error().text;
    EXPECT_EQ(describe(a), c.want) << c.text;
  }
}

// Wrong-type errors spell out the path: members are joined with dots and list elements carry a
// zero-based index, as in job.files[1].path.
TEST(Record, NestedWrongTypesNameTheField) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"job":"x"})", R"(json: cannot decode string into field "job" of type object)"},
      {R"({"job":[]})", R"(json: cannot decode array into field "job" of type object)"},
      {R"({"job":{"timeout_seconds":"30"}})",
       R"(json: cannot decode string into field "job.timeout_seconds" of type int32)"},
      {R"({"job":{"files":{}}})",
       R"(json: cannot decode object into field "job.files" of type array)"},
      {R"({"job":{"files":[{},"a"]}})",
       R"(json: cannot decode string into field "job.files[1]" of type object)"},
      {R"({"job":{"files":[{},{"path":1}]}})",
       R"(json: cannot decode number 1 into field "job.files[1].path" of type string)"},
      // A wrong type anywhere rejects the document, even under a member that a later one
      // replaces.
      {R"({"job":{"files":[{"path":1}]},"job":null})",
       R"(json: cannot decode number 1 into field "job.files[0].path" of type string)"},
  };
  for (const auto& c : cases) {
    Answer a;
    auto ok = decodeAnswer(c.text, a);
    ASSERT_FALSE(ok) << c.text;
    // Even a member that a later member overrides is type-checked, as the last case shows.
    EXPECT_EQ(ok.error().text, c.error) << c.text;
  }
}

// Each list member clears before its first element, and each element is added as it is read
// (null elements too), so a record can keep an element aside until the next one starts.
TEST(Record, ListCallbacksComeInInputOrder) {
  std::vector<std::string> events;
  std::vector<std::string> paths;
  // The second "files" is an empty list, yet its clear still fires, which gives the trailing
  // "clear" event.
  auto ok = decodeRecord(R"({"files":[{"path":"a"},null,{"path":"c","x":[1,2]}],"files":[]})",
                         [&](RecordReader& r) {
                           r.objectList(
                               "files",
                               [&](RecordReader& f) {
                                 events.push_back("add");
                                 // emplace_back runs for every element before its path is read, so
                                 // the null element adds an empty path.
                                 f.text("path", paths.emplace_back());
                               },
                               [&] { events.push_back("clear"); });
                         });
  ASSERT_TRUE(ok) << ok.error().text;
  // Only the clear event is recorded here, not an actual clearing, so paths still holds all three
  // entries afterwards.
  EXPECT_EQ(events, (std::vector<std::string>{"clear", "add", "add", "add", "clear"}));
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "", "c"}));
}

TEST(Record, OptionalCallbacksMayBeLeftOut) {
  std::vector<std::string> paths;
  bool present = false;
  std::string id;
  auto ok = decodeRecord(
      R"({"files":[{"path":"a"}],"files":[{"path":"b"}],"job":{"id":"x"},"job":null})",
      [&](RecordReader& r) {
        // With no clear callback, the second "files" member adds to the first list instead of
        // replacing it.
        r.objectList("files", [&](RecordReader& f) { f.text("path", paths.emplace_back()); });
        // With no absent callback, the later "job":null leaves present and id as the first object
        // set them.
        r.object(
            "job", [&](RecordReader& j) { j.text("id", id); }, [&] { present = true; });
      });
  ASSERT_TRUE(ok) << ok.error().text;
  // Without `clear`, entries accumulate; without `absent`, a null does not undo `present`.
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(present);
  EXPECT_EQ(id, "x");
}

}  // namespace
}  // namespace ostrel
