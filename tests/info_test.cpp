// End to end: ximconv --info over a table of files, its text compared
// whole, its JSON lines parsed and checked against the headers the files
// were built with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "e2e_cases.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace {

// ---- A small JSON reader, strict enough to reject what a JSON reader would.

struct Json {
  // The type tells which of the fields below holds the value; the others keep their defaults.
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject } type = Type::kNull;
  bool boolean = false;
  // Whole numbers are enough here, since sizes, counts and bit depths have no fractions.
  std::int64_t number = 0;
  std::string text;  // a string's value, as UTF-8
  std::vector<Json> items;
  std::map<std::string, Json> members;

  // A missing key gives a shared null value instead of an error, so lookups can be chained: the
  // items of an absent array are simply empty. Null and absent look alike through this operator,
  // and Has tells them apart.
  const Json& operator[](const std::string& key) const {
    static const Json kMissing;
    const auto it = members.find(key);
    return it != members.end() ? it->second : kMissing;
  }
  bool Has(const std::string& key) const { return members.count(key) != 0; }
};

// Parses by recursive descent over one line, with `at` as the next unread byte. Nothing skips
// white space, so a space between tokens is a failure. A failure sets `failed` for good, and the
// caller must check both that flag and that `at` has reached the end. The reader holds a view, so
// the text must outlive it.
struct JsonReader {
  std::string_view in;
  std::size_t at = 0;
  bool failed = false;

  // Setting the flag doesn't stop the parsing by itself; the loops end when they next look at it.
  void Fail() { failed = true; }
  // At the end of the text this gives a zero byte, which starts no JSON token, so callers need no
  // bounds check of their own.
  char Peek() const { return at < in.size() ? in[at] : '\0'; }
  // Moves on only when the byte matches, so a caller can try one token and then another.
  bool Take(char c) {
    if (Peek() != c) return false;
    ++at;
    return true;
  }
  void Literal(std::string_view word) {
    // The substring is cut off at the end of the text, so a line ending in "nul" compares unequal
    // and fails.
    if (in.substr(at, word.size()) != word) Fail();
    at += word.size();
  }
  // Four hex digits reach 0xffff at most, so three bytes are enough. For 0xe9 the two-byte branch
  // gives 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9, which is e acute in UTF-8.
  void AppendUtf8(std::string* out, unsigned code) {
    if (code < 0x80) {
      *out += static_cast<char>(code);
    } else if (code < 0x800) {
      *out += static_cast<char>(0xc0 | (code >> 6));
      *out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      *out += static_cast<char>(0xe0 | (code >> 12));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      *out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }
  std::string String() {
    std::string out;
    if (!Take('"')) Fail();
    while (!failed) {
      // The comma operator sets the flag and then returns what was read so far. Running out of
      // text before the closing quote is a failure.
      if (at >= in.size()) return Fail(), out;
      // Bytes of UTF-8 would be negative where char is signed, and would then fail the test for
      // control characters below.
      const auto c = static_cast<unsigned char>(in[at++]);
      if (c == '"') break;
      if (c < 0x20) return Fail(), out;  // raw control characters are not JSON
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      const char e = Peek();
      ++at;
      // The two strings run in parallel: the letter at position k of the first stands for the byte
      // at position k of the second. The n is at position 5 in one, and the line feed is at
      // position 5 in the other.
      static const std::string_view kSimple = "\"\\/bfnrt";
      static const std::string_view kMeans = "\"\\/\b\f\n\r\t";
      if (const std::size_t k = kSimple.find(e); k != std::string_view::npos) {
        out += kMeans[k];
      } else if (e == 'u' && at + 4 <= in.size()) {
        // The branch has made sure that four characters are left. "00e9" read in base 16 is 233,
        // which goes into the string as UTF-8.
        AppendUtf8(&out,
                   static_cast<unsigned>(std::stoul(std::string(in.substr(at, 4)), nullptr, 16)));
        at += 4;
      } else {
        Fail();
      }
    }
    return out;
  }
  // The first byte decides the type. Objects and arrays call back into this method for their
  // parts, so nesting needs no stack of its own.
  Json Value() {
    Json v;
    const char c = Peek();
    if (c == '{') {
      v.type = Json::Type::kObject;
      ++at;
      // The empty object is settled here, because the loop below demands a member on each turn.
      if (Take('}')) return v;
      // After a comma another key must follow, so a comma before the closing brace fails in
      // String, which finds no opening quote.
      do {
        const std::string key = String();
        if (!Take(':')) Fail();
        if (v.members.count(key) != 0) Fail();  // no key twice
        v.members[key] = Value();
      } while (!failed && Take(','));
      if (!Take('}')) Fail();
    } else if (c == '[') {
      v.type = Json::Type::kArray;
      ++at;
      if (Take(']')) return v;
      // As with objects, a comma must be followed by a value: for "[1,]" the second turn meets the
      // bracket and fails.
      do {
        v.items.push_back(Value());
      } while (!failed && Take(','));
      if (!Take(']')) Fail();
    } else if (c == '"') {
      v.type = Json::Type::kString;
      v.text = String();
    } else if (c == 'n') {
      // The type is already kNull by default, so checking the spelling is all that is left.
      Literal("null");
    } else if (c == 't' || c == 'f') {
      v.type = Json::Type::kBool;
      v.boolean = c == 't';
      Literal(c == 't' ? "true" : "false");
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      v.type = Json::Type::kNumber;
      // Digits are read up to the first other character. A fraction such as 1.5 stops at the
      // point, which is neither a comma nor a closing bracket, so the surrounding object or array
      // fails.
      const std::size_t start = at;
      if (c == '-') ++at;
      while (Peek() >= '0' && Peek() <= '9') ++at;
      v.number = std::stoll(std::string(in.substr(start, at - start)));
    } else {
      Fail();
    }
    return v;
  }
};

// Each line of `lines` as one JSON object; a line that is not one fails.
std::vector<Json> JsonLines(const std::string& lines) {
  std::vector<Json> objects;
  std::size_t start = 0;
  while (start < lines.size()) {
    const std::size_t end = lines.find('\n', start);
    // Each object must end in a line feed, the last one too. Without one there is no end to cut
    // at, so the loop stops after reporting it.
    EXPECT_NE(end, std::string::npos) << "the last line has no line feed";
    if (end == std::string::npos) break;
    // The view points into `lines`, which the caller keeps alive while the reader works.
    JsonReader reader{std::string_view(lines).substr(start, end - start)};
    objects.push_back(reader.Value());
    // Text left over after a complete value also counts as a failure: for "{}x" the reader stops
    // at 2 of 3 bytes. The object has been added either way, so the positions still match the
    // lines.
    EXPECT_FALSE(reader.failed || reader.at != reader.in.size())
        << "not one JSON object: " << lines.substr(start, end - start);
    EXPECT_EQ(objects.back().type, Json::Type::kObject);
    start = end + 1;
  }
  return objects;
}

// ---- The files.

// Texts with a byte that is no UTF-8 (Latin-1 e acute), a control
// character, and UTF-8 that passes as it is.
XimBuilder WithTexts(XimBuilder b) {
  // The builder came in by value, so this changes a copy and the caller's own stays as it was. The
  // space after \xe9 and the Q after \x01 are no hex digits, so each escape ends where it should.
  b.author = "Jos\xe9 \x01Q";
  b.date = "1991-06-02";
  b.program = "caf\xc3\xa9 \"xim\"";
  return b;
}

// One file of the table with what both output forms must say about it. `header` points at a
// builder inside a Files object, which has to outlive the case.
struct InfoCase {
  const char* name;
  std::string bytes;
  std::string text;                    // the text after the "file:" line
  const char* verdict;                 // in the JSON
  const char* kind;                    // in the JSON; nullptr for no Xim header
  std::uint32_t maxval = 0;            // in the JSON
  std::vector<std::uint64_t> held{};   // in the JSON, plane by plane
  const XimBuilder* header = nullptr;  // the header the JSON must give
};

// In the text form the control character is escaped, while the Latin-1 byte and the inner quotes
// are printed as they are. The JSON form treats all three differently.
const std::string kTexts =
    "author:         \"Jos\xe9 \\x01Q\"\n"
    "date:           \"1991-06-02\"\n"
    "program:        \"caf\xc3\xa9 \"xim\"\"\n";

std::string Facts(const std::string& size, const std::string& kind, const std::string& channels,
                  const std::string& bits, const std::string& colours, const std::string& bpl) {
  // The labels are padded to 16 columns so that the values line up. The texts come last here, and
  // each case adds its plane lines and verdict after them.
  return "size:           " + size + "\nkind:           " + kind + "\nchannels:       " + channels +
         "\nbits:           " + bits + "\ncolours:        " + colours + "\nbytes per line: " + bpl +
         "\n" + kTexts;
}

struct Files {
  // The arguments of Direct are channels, width, height and bytes per line. Without the last, the
  // width serves: this one is described as 6 x 4 with 3 channels and 6 bytes per line.
  XimBuilder rgb = WithTexts(Direct(3, 6, 4));
  XimBuilder rgba = WithTexts(Direct(4, 6, 4));
  XimBuilder cmap;
  XimBuilder many_colours;
  XimBuilder sixteen = WithTexts(Direct(3, 3, 2));
  XimBuilder colour_short = WithTexts(Direct(3, 4, 3));
  XimBuilder alpha_empty = WithTexts(Direct(4, 5, 3, 7));
  XimBuilder unsupported = WithTexts(Direct(1, 8, 2));
  XimBuilder four = WithTexts(Direct(4, 3, 2));
  XimBuilder negative = WithTexts(Direct(3, 0, 0, 4));
  XimBuilder alpha_short = WithTexts(Direct(4, 5, 3, 7));

  Files() {
    // Starts from one channel of 8 bits; the colour count and the map are what make it a
    // colour-mapped image.
    cmap = WithTexts(Direct(1, 5, 3));
    cmap.ncolors = 3;
    cmap.colormap = {{10, 20, 30}, {200, 100, 0}, {1, 2, 254}};
    // Copied after cmap is finished, so it has the same pixels and the same first three colours,
    // and differs only in the count it declares.
    many_colours = cmap;
    many_colours.ncolors = 300;
    // Changes the header alone. The planes keep the bytes Direct gave them, 3 to a line.
    sixteen.bits_channel = 16;
    // Red stays whole, green is cut to 9 of its 12 bytes, and blue is dropped. The header still
    // declares three channels.
    colour_short.planes = {colour_short.planes[0], colour_short.planes[1].substr(0, 9)};
    alpha_empty.planes.pop_back();
    unsupported.bits_channel = 1;
    // At 7 bytes per line, 10 bytes make one whole row and 3 bytes of the next.
    alpha_short.planes.back().resize(10);
    // The height is 0, so the planes are empty and the negative width is the one thing to refuse.
    negative.width = -5;
    four.bits_channel = 4;  // the pattern's bytes are above 15 in every plane
  }

  // The cases hold pointers to this object's members, so keep the object alive while the cases are
  // in use.
  std::vector<InfoCase> Cases() const {
    std::vector<InfoCase> cases;
    // A plane's size is bytes per line times height, here 6 * 4 = 24.
    cases.push_back({"rgb",
                     rgb.Bytes(),
                     Facts("6 x 4", "RGB", "3", "8 per channel (maxval 255)", "0", "6") +
                         "red plane:      24 of 24 bytes\n"
                         "green plane:    24 of 24 bytes\n"
                         "blue plane:     24 of 24 bytes\n"
                         "verdict:        complete\n",
                     "complete",
                     "rgb",
                     255,
                     {24, 24, 24},
                     &rgb});
    cases.push_back({"rgba",
                     rgba.Bytes(),
                     Facts("6 x 4", "RGBA", "4", "8 per channel (maxval 255)", "0", "6") +
                         "red plane:      24 of 24 bytes\n"
                         "green plane:    24 of 24 bytes\n"
                         "blue plane:     24 of 24 bytes\n"
                         "alpha plane:    24 of 24 bytes\n"
                         "verdict:        complete\n",
                     "complete",
                     "rgba",
                     255,
                     {24, 24, 24, 24},
                     &rgba});
    // A single channel with colours is reported as an index plane, and the kind is spelled
    // "colour-mapped" in the text but "colormapped" in the JSON.
    cases.push_back({"cmap",
                     cmap.Bytes(),
                     Facts("5 x 3", "colour-mapped", "1", "8 per channel (maxval 255)", "3", "5") +
                         "index plane:    15 of 15 bytes\n"
                         "verdict:        complete\n",
                     "complete",
                     "colormapped",
                     255,
                     {15},
                     &cmap});
    // The count shown is the one in use, 256, and the 300 declared appears in the verdict alone.
    cases.push_back(
        {"many_colours",
         many_colours.Bytes(),
         Facts("5 x 3", "colour-mapped", "1", "8 per channel (maxval 255)", "256", "5") +
             "index plane:    15 of 15 bytes\n"
             "verdict:        damaged: 300 colours declared, but the colour map holds "
             "256; using 256\n",
         "damaged",
         "colormapped",
         255,
         {15},
         &many_colours});
    // Plane sizes follow the bytes per line whatever the bits per channel: 3 * 2 = 6 bytes, with a
    // maxval of 65535.
    cases.push_back({"sixteen",
                     sixteen.Bytes(),
                     Facts("3 x 2", "RGB", "3", "16 per channel (maxval 65535)", "0", "3") +
                         "red plane:      6 of 6 bytes\n"
                         "green plane:    6 of 6 bytes\n"
                         "blue plane:     6 of 6 bytes\n"
                         "verdict:        complete\n",
                     "complete",
                     "rgb",
                     65535,
                     {6, 6, 6},
                     &sixteen});
    // Green ends inside its row 2; blue, read at green's 9 bytes, finds none.
    cases.push_back(
        {"colour_short",
         colour_short.Bytes(),
         Facts("4 x 3", "RGB", "3", "8 per channel (maxval 255)", "0", "4") +
             "red plane:      12 of 12 bytes\n"
             "green plane:    9 of 12 bytes\n"
             "blue plane:     0 of 12 bytes\n"
             "verdict:        damaged: green plane ends early, 2 of 3 rows complete; blue plane "
             "empty: the PPM image holds 0 where a plane has no byte\n",
         "damaged",
         "rgb",
         255,
         {12, 9, 0},
         &colour_short});
    // Lines are 7 bytes long for a width of 5, and the two extra bytes count towards the plane: 7
    // * 3 = 21. Losing the alpha plane leaves the colour whole, and the verdict says so for each
    // output.
    cases.push_back(
        {"alpha_empty",
         alpha_empty.Bytes(),
         Facts("5 x 3", "RGBA", "4", "8 per channel (maxval 255)", "0", "7") +
             "red plane:      21 of 21 bytes\n"
             "green plane:    21 of 21 bytes\n"
             "blue plane:     21 of 21 bytes\n"
             "alpha plane:    0 of 21 bytes\n"
             "verdict:        damaged: alpha plane empty: fully transparent as RGBA; the PPM "
             "image's colour is complete, the alpha PGM image is all 0\n",
         "damaged",
         "rgba",
         255,
         {21, 21, 21, 0},
         &alpha_empty});
    // 10 bytes at 7 to a line give 1 complete row of 3.
    cases.push_back(
        {"alpha_short",
         alpha_short.Bytes(),
         Facts("5 x 3", "RGBA", "4", "8 per channel (maxval 255)", "0", "7") +
             "red plane:      21 of 21 bytes\n"
             "green plane:    21 of 21 bytes\n"
             "blue plane:     21 of 21 bytes\n"
             "alpha plane:    10 of 21 bytes\n"
             "verdict:        damaged: alpha plane ends early, 1 of 3 rows complete: transparent "
             "from there on as RGBA; the PPM image's colour is complete, the alpha PGM image "
             "holds 0 where the plane has no byte\n",
         "damaged",
         "rgba",
         255,
         {21, 21, 21, 10},
         &alpha_short});
    // Only the rows show samples above maxval, and in which output.
    cases.push_back({"four_bits",
                     four.Bytes(),
                     Facts("3 x 2", "RGBA", "4", "4 per channel (maxval 15)", "0", "3") +
                         "red plane:      6 of 6 bytes\n"
                         "green plane:    6 of 6 bytes\n"
                         "blue plane:     6 of 6 bytes\n"
                         "alpha plane:    6 of 6 bytes\n"
                         "verdict:        damaged: samples above maxval 15 are written as 15 in "
                         "the PPM image and the alpha PGM image\n",
                     "damaged",
                     "rgba",
                     15,
                     {6, 6, 6, 6},
                     &four});
    // A refused kind still has its header and its planes described. The text leaves out the
    // maxval, and the JSON gives it as 0.
    cases.push_back(
        {"unsupported",
         unsupported.Bytes(),
         Facts("8 x 2", "unsupported", "1", "1 per channel", "0", "8") +
             "single plane:   16 of 16 bytes\n"
             "verdict:        refused: unknown Xim file type, nchannels == 1, bits_channel == 1\n",
         "refused",
         "unsupported",
         0,
         {16},
         &unsupported});
    // Converting it would stop at the PPM image's header.
    cases.push_back(
        {"negative_width",
         negative.Bytes(),
         Facts("-5 x 0", "RGB", "3", "8 per channel (maxval 255)", "0", "4") +
             "red plane:      0 of 0 bytes\n"
             "green plane:    0 of 0 bytes\n"
             "blue plane:     0 of 0 bytes\n"
             "verdict:        refused: can't write a PPM image of negative size -5 x 0\n",
         "refused",
         "rgb",
         255,
         {0, 0, 0},
         &negative});
    // Long enough for a whole header to be read, so the refusal is about its contents. The PNG
    // case below is only 16 bytes and fails earlier, at reading the header.
    cases.push_back({"not_xim", std::string(1500, 'x'),
                     "verdict:        refused: ReadXimHeader: header size mismatch\n", "refused",
                     nullptr});
    // The length is given because the bytes hold zeros, at the first of which a string made from
    // the bare literal would end.
    cases.push_back({"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
                     "verdict:        refused: ReadXimHeader: unable to read file header\n"
                     "hint:           the file looks like a PNG image, not an Xim image\n",
                     "refused", nullptr});
    return cases;
  }
};

// The reason on the verdict line of a refused file's text.
std::string RefusalOf(const std::string& text) {
  // Gives the text between the mark and the end of its line, which leaves out a hint on the next
  // line. The mark must be present, so call this for refused files only.
  const std::string mark = "verdict:        refused: ";
  const std::size_t start = text.find(mark) + mark.size();
  return text.substr(start, text.find('\n', start) - start);
}

std::string FileLine(const std::string& path) { return "file:           " + path + "\n"; }

// Every file alone, then all of them in one run: the text whole, the
// status, and one line on standard error for each refused file.
TEST(Info, TextOverATableOfFiles) {
  ScratchDir dir;
  const Files files;
  // These three gather the arguments and the expected output of the joint run while each file is
  // checked alone.
  std::vector<std::string> all{"--info"};
  std::string all_out;
  std::string all_err;
  for (const InfoCase& c : files.Cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / (std::string(c.name) + ".xim")).string();
    WriteFile(path, c.bytes);
    // Damaged files are described with status 0 and nothing on standard error; refusal alone
    // brings the error line and status 1.
    const bool refused = std::string(c.verdict) == "refused";
    const std::string err = refused ? "ximconv: " + path + ": " + RefusalOf(c.text) + "\n" : "";
    const RunResult run = RunProgram(kBinary, {"--info", path});
    EXPECT_EQ(run.out, FileLine(path) + c.text);
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(run.status, refused ? 1 : 0);
    all.push_back(path);
    // A blank line separates the descriptions in a joint run, so every one but the first has a
    // line feed put before it.
    all_out += (all_out.empty() ? "" : "\n") + FileLine(path) + c.text;
    all_err += err;
  }
  // A directory and a missing file come last, after files that were described, to show that
  // neither keeps the others from being reported.
  all.push_back(dir.path.string());
  all_out += "\n" + FileLine(dir.path.string()) +
             "verdict:        refused: can't read it: Is a directory\n";
  all_err += "ximconv: " + dir.path.string() + ": can't read it: Is a directory\n";
  const std::string missing = (dir / "missing.xim").string();
  all.push_back(missing);
  all_out += "\n" + FileLine(missing) +
             "verdict:        refused: can't open it: No such file or directory\n";
  all_err += "ximconv: " + missing + ": can't open it: No such file or directory\n";
  const RunResult run = RunProgram(kBinary, all);
  EXPECT_EQ(run.out, all_out);
  EXPECT_EQ(run.err, all_err);
  EXPECT_EQ(run.status, 1);
}

// Two files, one bad: the good one is still described, and the run fails.
TEST(Info, OneBadFileAmongGoodOnesFailsTheRun) {
  ScratchDir dir;
  const Files files;
  const std::string good = (dir / "good.xim").string();
  const std::string bad = (dir / "bad.xim").string();
  WriteFile(good, files.rgba.Bytes());
  // Too short to hold a Xim header, so reading it fails, and the hint tells the user what the file
  // seems to be.
  WriteFile(bad, "P6\n1 1\n255\nabc");
  const RunResult run = RunProgram(kBinary, {"--info", "--json", good, bad});
  EXPECT_EQ(run.status, 1);
  const std::vector<Json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0]["verdict"].text, "complete");
  EXPECT_EQ(lines[1]["verdict"].text, "refused");
  EXPECT_EQ(lines[1]["hint"].text,
            "the file looks like a PPM, PGM or PBM image already, not an Xim image");
  // The refusal goes to standard error in JSON mode as well, apart from the JSON lines on standard
  // output.
  EXPECT_EQ(run.err, "ximconv: " + bad + ": ReadXimHeader: unable to read file header\n");
}

void CheckJson(const Json& j, const InfoCase& c, const std::string& file) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(j["file"].text, file);
  EXPECT_EQ(j["verdict"].text, c.verdict);
  // A complete file has a null reason, while damaged and refused files must give theirs as a
  // string.
  EXPECT_EQ(j["reason"].type,
            std::string(c.verdict) == "complete" ? Json::Type::kNull : Json::Type::kString);
  // Files without a Xim header must leave these keys out altogether. Has is used because looking
  // up a missing key gives the same value as null.
  if (c.header == nullptr) {
    EXPECT_FALSE(j.Has("width"));
    EXPECT_FALSE(j.Has("planes"));
    return;
  }
  const XimBuilder& h = *c.header;
  EXPECT_EQ(j["width"].number, h.width);
  EXPECT_EQ(j["height"].number, h.height);
  EXPECT_EQ(j["kind"].text, c.kind);
  EXPECT_EQ(j["channels"].number, h.nchannels);
  EXPECT_EQ(j["bits"].number, h.bits_channel);
  EXPECT_EQ(j["maxval"].number, c.maxval);
  // The count is held to 0 to 256 for one channel, so 300 becomes 256. With more channels it is 0
  // whatever the header says.
  const std::int64_t colours = h.nchannels == 1 ? std::clamp<std::int64_t>(h.ncolors, 0, 256) : 0;
  EXPECT_EQ(j["colors"].number, colours);
  EXPECT_EQ(j["bytes_per_line"].number, h.bytes_per_line);
  // The raw bytes: UTF-8 as it is, the rest as \u00XX of its Latin-1 value.
  EXPECT_EQ(j["author"].text, "Jos\xc3\xa9 \x01Q");
  EXPECT_EQ(j["date"].text, h.date);
  EXPECT_EQ(j["program"].text, h.program);
  // This is the size the header calls for, 7 * 3 = 21 for the short alpha plane, and `held` below
  // is what the file really had.
  EXPECT_EQ(j["plane_bytes"].number, h.bytes_per_line * h.height);
  // An ASSERT and not an EXPECT, since the loop below indexes the planes and must not run past the
  // end.
  ASSERT_EQ(j["planes"].items.size(), c.held.size());
  for (std::size_t p = 0; p < c.held.size(); ++p) {
    EXPECT_EQ(j["planes"].items[p]["held"].number, static_cast<std::int64_t>(c.held[p])) << p;
  }
  if (std::string(c.kind) == "colormapped") {
    const std::vector<Json>& map = j["colormap"].items;
    // The whole map in use must be listed, 256 entries for many_colours, though the first three
    // are the ones compared.
    ASSERT_EQ(map.size(), static_cast<std::size_t>(colours));
    // Each colour is written as two hex digits per channel: 10, 20, 30 is 0a, 14, 1e.
    EXPECT_EQ(map[0].text, "#0a141e");
    EXPECT_EQ(map[1].text, "#c86400");
    EXPECT_EQ(map[2].text, "#0102fe");
  } else {
    EXPECT_FALSE(j.Has("colormap"));
  }
}

TEST(Info, JsonLinesGiveEachHeaderField) {
  ScratchDir dir;
  const Files files;
  const std::vector<InfoCase> cases = files.Cases();
  std::vector<std::string> args{"--info", "--json"};
  for (const InfoCase& c : cases) {
    args.push_back((dir / (std::string(c.name) + ".xim")).string());
    // The path just added to the arguments is also the one written, so arguments and cases stay in
    // the same order.
    WriteFile(args.back(), c.bytes);
  }
  const RunResult run = RunProgram(kBinary, args);
  // The table includes refused files, so the run as a whole fails although every file gets its
  // line.
  EXPECT_EQ(run.status, 1);
  const std::vector<Json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), cases.size());
  // The two flags come first in args, so the path of case i is at i + 2.
  for (std::size_t i = 0; i < cases.size(); ++i) CheckJson(lines[i], cases[i], args[i + 2]);
  // The escapes as written, byte for byte.
  EXPECT_NE(run.out.find("\"author\":\"Jos\\u00e9 \\u0001Q\""), std::string::npos);
  // The reader turns an escape and the raw character into the same text, so only a search of the
  // raw output can tell which was written. Valid UTF-8 stays raw and the quotes are escaped.
  EXPECT_NE(run.out.find("\"program\":\"caf\xc3\xa9 \\\"xim\\\"\""), std::string::npos);
}

#if !defined(_WIN32)
// From a pipe the planes are read and dropped, and what each held is still
// told: each damaged file through a pipe as through a file.
TEST(Info, APipeIsDescribedAsAFile) {
  const Files files;
  for (const InfoCase& c : files.Cases()) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_LT(c.bytes.size(), 4096U);  // the pipe holds it all before the run
    ASSERT_EQ(write(ends[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    // The program sees the end of its input only once the write end is closed; with it left open
    // here, the read could wait forever.
    close(ends[1]);
    RunStreams streams;
    streams.stdin_fd = ends[0];
    const RunResult run = RunProgram(kBinary, {"--info", "-"}, streams);
    // This process still has its own copy of the read end, which would otherwise pile up with each
    // case.
    close(ends[0]);
    // Apart from the name on the first line, the text must equal the one for a named file.
    EXPECT_EQ(run.out, "file:           standard input\n" + c.text);
    EXPECT_EQ(run.status, std::string(c.verdict) == "refused" ? 1 : 0);
  }
}
#endif

TEST(Info, CommandLine) {
  struct Usage {
    std::vector<std::string> args;
    std::string err;
  };
  // None of these files is created, so the messages also show that the arguments are checked
  // before any file is opened.
  const std::vector<Usage> usages = {
      {{"--info"},
       "ximconv: --info needs the files to describe, '-' for standard input (try 'ximconv "
       "--help')\n"},
      {{"--json", "a.xim"}, "ximconv: --json goes with --info (try 'ximconv --help')\n"},
      {{"--info", "-alphaout=a.pgm", "a.xim"},
       "ximconv: --info converts nothing: -alphaout has no place beside it (try 'ximconv "
       "--help')\n"},
      {{"--info=yes", "a.xim"},
       "ximconv: option '--info=yes' takes no value (try 'ximconv --help')\n"},
      // A plain run still takes one file, as it always has.
      {{"a.xim", "b.xim"},
       "ximconv: Too many arguments.  The only argument accepted\nis the input file "
       "specificaton\n"},
  };
  for (const Usage& u : usages) {
    const RunResult run = RunProgram(kBinary, u.args);
    EXPECT_EQ(run.status, 1) << u.args[0];
    // A usage error must leave standard output empty, so that a caller reading it gets no partial
    // result.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, u.err);
  }
  const RunResult help = RunProgram(kBinary, {"--help"});
  // The line feeds and the indentation in the search tie it to a usage line of its own, not to a
  // mention of --info in running text.
  EXPECT_NE(help.out.find("\n       ximconv --info [--json] XIMFILE...\n"), std::string::npos);
}

}  // namespace
