// ISF shader files: the loader's statuses over small files written here, the header extraction,
// the input numbering, the checks that refuse headers of any unexpected shape, and the ISF
// parameter handler's values, updates and snapshots.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/effects/Effects.h"
#include "engine/effects/isf/FxISFDeviceHandler.h"
#include "engine/effects/isf/ISFShaderTools.h"
#include "engine/effects/isf/IsfPictures.h"
#include "engine/sources/ImageDecoder.h"
#include "engine/sources/tests/MovieFixtures.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The same millisecond unit as the thread test; the handler snapshots below step 15 ms apart from
// 1000 ms.
constexpr uint64_t kMs = 1'000'000;

std::string shader(const std::string& header, const std::string& body = "void main() { gl_FragColor = vec4(1.); }\n") {
  return "/*" + header + "*/\n" + body;
}

// A header of n inputs of one type.
std::string inputsOf(const std::string& type, int n) {
  // For inputsOf("float", 2) the result is
  // {"INPUTS":[{"NAME":"v0","TYPE":"float"},{"NAME":"v1","TYPE":"float"}]}.
  std::string list;
  for (int i = 0; i < n; ++i) list += std::string(i ? "," : "") + R"({"NAME":"v)" + std::to_string(i) + R"(","TYPE":")" + type + "\"}";
  return R"({"INPUTS":[)" + list + "]}";
}

// Each call builds a fresh loader, so nothing carries over from one file to the next.
int32_t load(const std::filesystem::path& path) { return ISFShaderTools(path.string()).status(); }

TEST(IsfLoader, StatusTable) {
  LogCapture quiet;
  TempDir dir;
  // folder.fs is a folder and pic.png is a regular file that is not a picture; the import cases
  // expect 0 for pic.png, so its content is not judged by the status.
  std::filesystem::create_directory(dir / "folder.fs");
  dir.write("pic.png", "not really a picture, but a regular file");
  std::filesystem::create_directory(dir / "sub");
  dir.write("sub/inner.png", "x");
  struct Case {
    std::string name;
    std::string text;
    int32_t status;
  };
  // Statuses read from the table: 0 accepts, 3 marks a header of the wrong form, 6 two image
  // inputs, 7 an audio input, 8 an input past its type's limit, 13 an import that is missing, a
  // folder, or leads out of the shader's folder, and 14 too many textures. Two images beat audio,
  // and audio with seven events still gives 7, so those checks run before the counts. A pathless
  // import after a missing file gives 3, so every entry's form is checked before any file is
  // looked up. substr(11) drops the leading {"INPUTS":[ so the events join the audio input.
  const Case cases[] = {
      {"plain", shader(R"({"INPUTS":[{"NAME":"inputImage","TYPE":"image"}]})"), 0},
      {"no inputs", shader("{}"), 0},
      {"one line", "/*{\"DESCRIPTION\":\"x\"}*/\nvoid main(){}", 0},
      {"code after the end marker", "/*{\"DESCRIPTION\":\"x\"}*/void main(){}", 3},
      {"text before", "// a comment line\n/*\n{\"INPUTS\":[]}\n*/\nvoid main(){}", 0},
      {"crlf", "/*\r\n{\r\n\"INPUTS\": []\r\n}\r\n*/\r\nvoid main(){}\r\n", 0},
      {"no end", "/*{\"INPUTS\":[]}\nvoid main(){}", 3},
      {"bad json", shader("{\"INPUTS\":[}"), 3},
      {"not an object", shader("[1,2]"), 3},
      {"not utf-8", shader("{\"DESCRIPTION\":\"\xff\xfe\"}"), 3},
      {"inputs not array", shader(R"({"INPUTS":{"a":1}})"), 3},
      {"input not object", shader(R"({"INPUTS":[5]})"), 3},
      {"name not text", shader(R"({"INPUTS":[{"NAME":5,"TYPE":"float"}]})"), 3},
      {"type missing", shader(R"({"INPUTS":[{"NAME":"a"}]})"), 3},
      {"unknown type", shader(R"({"INPUTS":[{"NAME":"a","TYPE":"text"}]})"), 3},
      {"passes not array", shader(R"({"PASSES":"x"})"), 3},
      {"pass not object", shader(R"({"PASSES":[1]})"), 3},
      {"width not size", shader(R"({"PASSES":[{"WIDTH":[1]}]})"), 3},
      {"target not text", shader(R"({"PASSES":[{"TARGET":{}}]})"), 3},
      {"persistent names wrong", shader(R"({"PERSISTENT_BUFFERS":[1]})"), 3},
      {"32 passes", shader("{\"PASSES\":[{}" + [] {
         // A first {} plus 31 more makes 32 passes, the most accepted.
         std::string p;
         for (int i = 1; i < 32; ++i) p += ",{}";
         return p;
       }() + "]}"), 0},
      {"33 passes", shader("{\"PASSES\":[{}" + [] {
         // One more, 33 passes, is refused with 3.
         std::string p;
         for (int i = 1; i < 33; ++i) p += ",{}";
         return p;
       }() + "]}"), 3},
      {"deep nesting", shader("{\"X\":" + std::string(200, '[') + std::string(200, ']') + "}"), 3},
      {"two images", shader(R"({"INPUTS":[{"NAME":"a","TYPE":"image"},{"NAME":"b","TYPE":"image"},{"NAME":"c","TYPE":"audio"}]})"), 6},
      {"audio", shader(R"({"INPUTS":[{"NAME":"c","TYPE":"audioFFT"}]})"), 7},
      {"audio over limits", shader(R"({"INPUTS":[{"NAME":"c","TYPE":"audio"},)" + inputsOf("event", 7).substr(11)), 7},
      {"25 floats", shader(inputsOf("float", 25)), 0},
      {"26 floats", shader(inputsOf("float", 26)), 8},
      {"10 longs", shader(inputsOf("long", 10)), 0},
      {"11 longs", shader(inputsOf("long", 11)), 8},
      {"10 bools", shader(inputsOf("bool", 10)), 0},
      {"11 bools", shader(inputsOf("bool", 11)), 8},
      {"7 points", shader(inputsOf("point2D", 7)), 0},
      {"8 points", shader(inputsOf("point2D", 8)), 8},
      {"6 events", shader(inputsOf("event", 6)), 0},
      {"7 events", shader(inputsOf("event", 7)), 8},
      {"7 colors", shader(inputsOf("color", 7)), 0},
      {"8 colors", shader(inputsOf("color", 8)), 8},
      {"imported object", shader(R"({"IMPORTED":{"img":{"PATH":"pic.png"}}})"), 0},
      {"imported array", shader(R"({"IMPORTED":[{"NAME":"img","PATH":"sub/inner.png"}]})"), 0},
      {"imported other kind", shader(R"({"IMPORTED":"pic.png"})"), 0},
      {"imported no path", shader(R"({"IMPORTED":[{"NAME":"img"}]})"), 3},
      {"imported path not text", shader(R"({"IMPORTED":{"img":{"PATH":4}}})"), 3},
      {"imported entry not object", shader(R"({"IMPORTED":[1]})"), 3},
      {"imported missing", shader(R"({"IMPORTED":{"img":{"PATH":"gone.png"}}})"), 13},
      {"imported missing then bad form", shader(R"({"IMPORTED":[{"NAME":"a","PATH":"gone.png"},{"NAME":"b"}]})"), 3},
      {"imported absolute", shader(R"({"IMPORTED":{"img":{"PATH":"/etc/hostname"}}})"), 13},
      {"imported dotdot", shader(R"({"IMPORTED":{"img":{"PATH":"sub/../../x.png"}}})"), 13},
      {"imported link out", shader(R"({"IMPORTED":{"img":{"PATH":"out.png"}}})"), 13},
      {"imported folder", shader(R"({"IMPORTED":{"img":{"PATH":"sub"}}})"), 13},
      {"too many textures", shader(R"({"PASSES":[)" + [] {
         // Fifteen targets named t0 to t14 give status 14.
         std::string p;
         for (int i = 0; i < 15; ++i) p += std::string(i ? "," : "") + R"({"TARGET":"t)" + std::to_string(i) + "\"}";
         return p;
       }() + "]}"), 14},
  };
  // Made before the loop, because the "imported link out" case needs out.png to lead outside the
  // folder when it loads.
  ASSERT_EQ(::symlink("/etc/hostname", (dir / "out.png").c_str()), 0);
  for (const auto& c : cases) {
    auto path = dir.write(c.name + ".fs", c.text);
    EXPECT_EQ(load(path), c.status) << c.name;
  }
  // A folder, a missing file and an empty path all give 2.
  EXPECT_EQ(load(dir / "folder.fs"), 2);
  EXPECT_EQ(load(dir / "absent.fs"), 2);
  EXPECT_EQ(load(""), 2);
  // Not a regular file: never opened for reading, so a pipe cannot stall the load.
  ASSERT_EQ(::mkfifo((dir / "pipe.fs").c_str(), 0600), 0);
  EXPECT_EQ(load(dir / "pipe.fs"), 5);
  // Too large.
  EXPECT_EQ(load(dir.write("huge.fs", shader("{}", std::string(ISFShaderTools::kMaxFileBytes, ' ')))), 5);
  // Root ignores permission bits, so a mode 0 file would still open for it; the unreadable case
  // runs only for other users.
  if (::geteuid() != 0) {
    auto locked = dir.write("locked.fs", shader("{}"));
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(load(locked), 5);
  }
}

TEST(IsfLoader, HeaderBodyAndKeys) {
  TempDir dir;
  // The header follows a line comment and spans several lines.
  auto path = dir.write("fx.fs", "// pre\n/*{\n\t\"INPUTS\": [\n\t\t{\"NAME\": \"inputImage\", \"TYPE\": \"image\"},\n"
                                 "\t\t{\"NAME\": \"a\", \"TYPE\": \"float\"},\n\t\t{\"NAME\": \"b\", \"TYPE\": \"bool\"}\n"
                                 "\t]\n}*/\nvoid main() {}\n");
  ISFShaderTools loader(path.string());
  ASSERT_EQ(loader.status(), 0);
  const auto& d = loader.getDictionary();
  EXPECT_EQ(d["kISFFilePath"], path.string());
  EXPECT_EQ(d["kISFJSONFragmentRaw"], "\nvoid main() {}\n");
  EXPECT_FALSE(d.contains("kISFJSONVertexRaw"));
  EXPECT_FALSE(d["INPUTS"][0].contains("KIVINDEX"));
  EXPECT_EQ(d["INPUTS"][1]["KIVINDEX"], 1);
  EXPECT_EQ(d["INPUTS"][2]["KIVINDEX"], 2);
  FxISFDeviceHandler handler(d);
  // Three values: the state, then the float and the bool, with the image input adding none.
  EXPECT_EQ(handler.numParameters(), 3);

  // The vertex file beside it, and a folder of that name.
  dir.write("fx.vs", "void main() { isf_vertShaderInit(); }\n");
  // A .vs file with the same stem is read on the next load and kept verbatim.
  EXPECT_EQ(ISFShaderTools(path.string()).getDictionary()["kISFJSONVertexRaw"], "void main() { isf_vertShaderInit(); }\n");
  auto other = dir.write("other.fs", "/*{}*/");
  std::filesystem::create_directory(dir / "other.vs");
  LogCapture log;
  // other.vs is a folder: the load still succeeds with a log line and no vertex key, and the empty
  // header gains an empty INPUTS array.
  ISFShaderTools second(other.string());
  EXPECT_EQ(second.status(), 0);
  EXPECT_FALSE(second.getDictionary().contains("kISFJSONVertexRaw"));
  EXPECT_TRUE(log.contains("not a valid filename"));
  EXPECT_EQ(second.getDictionary()["INPUTS"], IsfDictionary::array());
}

TEST(IsfLoader, HeaderExtractionRules) {
  // The last "/*" before the first "*/" starts the header; text after "*/" on its line stays in it.
  EXPECT_TRUE(ISFShaderTools::getJSONDictonaryFromISF("// a /* in a comment\n/*\n{\"A\":1}*/"));
  // The first "*/" of the text ends the header, also when it closes another comment.
  EXPECT_FALSE(ISFShaderTools::getJSONDictonaryFromISF("/* licence */\n/*{\"A\":1}*/"));
  EXPECT_EQ((*ISFShaderTools::getJSONDictonaryFromISF("x\n/*\n{\"A\":\n1}\n*/ \nvoid"))["A"], 1);
  // Unicode line separators cut lines too.
  EXPECT_EQ((*ISFShaderTools::getJSONDictonaryFromISF("/*\xe2\x80\xa8{\"A\":2}\xc2\x85*/"))["A"], 2);
  EXPECT_EQ(ISFShaderTools::getGLSLcodeFromISF("/*{}*/ body */ more"), " body */ more");
}

TEST(IsfLoader, RegistryTurnsFilesIntoHandlers) {
  LogCapture log;
  TempDir dir;
  // The space in the name must survive the percent-encoding of the chain message.
  auto good = dir.write("good fx.fs", shader(R"({"INPUTS":[{"NAME":"amount","TYPE":"float","DEFAULT":0.25}]})"));
  Effects fx;
  FxError error = FxError::kNone;
  // The path is percent-encoded in the chain message.
  fx.handleMessage({"/device1", "fx", "update_chain", "ISF:" + percentEncodeFragment(good.string()), "k1",
                    "ISF:" + percentEncodeFragment((dir / "none.fs").string()), "k2", "FxBlur", "k3"},
                   error);
  // The missing file gives error 5 and logs the loader's status 2, yet two entries are installed,
  // the ISF effect first as type 35.
  EXPECT_EQ(static_cast<int>(error), 5);
  EXPECT_TRUE(log.contains("Fail to load a shader file, error 2"));
  auto stack = fx.allFxParametersForTime(1000);
  ASSERT_EQ(stack->effects.size(), 2u);
  EXPECT_EQ(stack->effects[0].deviceParameters.type, 35);
  // The ISF values start with the state at 1, then the amount at its default 0.25.
  EXPECT_EQ(stack->effects[0].deviceParameters.parameters, (std::vector<double>{1.0, 0.25}));
  ASSERT_TRUE(stack->effects[0].info);
  EXPECT_EQ(stack->effects[0].info->dictionary["kISFFilePath"], good.string());
  // Only the ISF entry carries info, holding the dictionary it was built from.
  EXPECT_FALSE(stack->effects[1].info);
}

// Returns the dictionary by value, so it outlives both the loader and the temporary folder.
IsfDictionary loaded(const std::string& header) {
  TempDir dir;
  ISFShaderTools loader(dir.write("h.fs", shader(header)).string());
  EXPECT_EQ(loader.status(), 0) << header;
  return loader.getDictionary();
}

TEST(IsfHandler, DefaultsOfEveryType) {
  FxISFDeviceHandler h(loaded(R"({"INPUTS":[
      {"NAME":"img","TYPE":"image"},
      {"NAME":"f","TYPE":"float","DEFAULT":0.5,"MIN":0.1},
      {"NAME":"fmin","TYPE":"float","MIN":-2},
      {"NAME":"f0","TYPE":"float"},
      {"NAME":"l","TYPE":"long","VALUES":[3,4],"LABELS":["a","b"]},
      {"NAME":"ld","TYPE":"long","DEFAULT":2},
      {"NAME":"b","TYPE":"bool","DEFAULT":"TRUE"},
      {"NAME":"b2","TYPE":"bool","DEFAULT":"yes please"},
      {"NAME":"b3","TYPE":"bool","DEFAULT":true},
      {"NAME":"p","TYPE":"point2D","DEFAULT":[0.25,0.75,9]},
      {"NAME":"pm","TYPE":"point2D","MIN":[1]},
      {"NAME":"e","TYPE":"event"},
      {"NAME":"c","TYPE":"color","DEFAULT":[0.1,0.2,0.3]},
      {"NAME":"c0","TYPE":"color"},
      {"NAME":"cx","TYPE":"color","DEFAULT":"red"}
  ]})"));
  // Traced layout: the state is 1, f takes DEFAULT over MIN, fmin falls back to MIN and f0 to 0,
  // and l takes the first VALUES entry. The text "TRUE" gives 1 but "yes please" gives 0. p keeps
  // two of its three numbers, pm takes MIN's 1 and 0 for its missing y, and e is 0. c fills alpha
  // with 1, and c0 and cx both become 1, 1, 1, 1, for 26 values in all.
  const std::vector<double> expected{1,   0.5, -2, 0,    3,   2,   1,   0,   1,   0.25, 0.75, 1, 0, 0,
                                     0.1, 0.2, 0.3, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  ASSERT_EQ(h.defaultValues().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(h.defaultValues()[i], expected[i], 1e-9) << i;
  // The first snapshot holds the defaults, checked with a wider tolerance than defaultValues gets.
  auto values = h.parametersForTime(1000).parameters;
  ASSERT_EQ(values.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(values[i], expected[i], 1e-6) << i;
}

// The tail starts with the parameter name, so for "f" and "0.5" the message has 6 words.
Words update(std::initializer_list<std::string> tail) {
  Words w{"/device1", "fx", "update_parameter", "key"};
  w.insert(w.end(), tail);
  return w;
}

// Returns the error code as a number, 0 when the update is taken.
int32_t send(FxISFDeviceHandler& h, const Words& words) {
  FxError error = FxError::kNone;
  h.updateParameter(words, error);
  return static_cast<int32_t>(error);
}

TEST(IsfHandler, UpdatesAndSnapshots) {
  LogCapture log;
  FxISFDeviceHandler h(loaded(R"({"INPUTS":[
      {"NAME":"f","TYPE":"float"}, {"NAME":"p","TYPE":"point2D"}, {"NAME":"e","TYPE":"event"},
      {"NAME":"c","TYPE":"color"}, {"NAME":"l","TYPE":"long"}]})"));
  // state, f, p.x, p.y, e, c.r, c.g, c.b, c.a, l
  EXPECT_EQ(send(h, update({"f", "0.5"})), 0);  // 6 words: tag 0
  // Five words are too few, and the refusal is logged.
  EXPECT_EQ(send(h, update({"f"})), 1);
  EXPECT_TRUE(log.contains("updateParameter: Insufficient number of messages"));
  EXPECT_EQ(send(h, update({"p", "0.3", "1", "0"})), 1);  // a point needs 9 words
  EXPECT_EQ(send(h, update({"p", "0.3", "1", "0", "0"})), 0);
  EXPECT_EQ(send(h, update({"p", "0.9", "2", "0", "0"})), 3);  // no third component
  // A color takes four components plus two trailing words: 10 words are refused, 11 are taken.
  EXPECT_EQ(send(h, update({"c", "0.1", "0.2", "0.3", "0.4", "0"})), 1);
  EXPECT_EQ(send(h, update({"c", "0.1", "0.2", "0.3", "0.4", "0", "0"})), 0);
  // The event's second word, 7, is kept as its timestamp, in slot 4 of the layout.
  EXPECT_EQ(send(h, update({"e", "1", "7", "0"})), 0);
  // 3.9 lands as 3 in the long's slot.
  EXPECT_EQ(send(h, update({"l", "3.9", "0", "0"})), 0);
  EXPECT_EQ(send(h, update({"nothing", "1", "0", "0"})), 3);
  EXPECT_EQ(h.timestamps()[4], 7u);
  auto first = h.parametersForTime(1000 * kMs).parameters;
  // The point's second word picks the component, so "0.3", "1" set p.y and p.x stays 0. Expected
  // values use float literals where the stored value went through float precision.
  const std::vector<double> expected{1, 0.5, 0, 0.3f, 1, 0.1f, 0.2f, 0.3f, 0.4f, 3};
  ASSERT_EQ(first.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(first[i], expected[i], 1e-6) << i;
  // The event is in exactly one snapshot.
  EXPECT_EQ(h.parametersForTime(1015 * kMs).parameters[4], 0.0);

  // "state" off; a name the effect does not have changes nothing, the state included.
  EXPECT_EQ(send(h, update({"state", "0"})), 0);
  // State 0 clears slot 0, and the bogus name below leaves it cleared.
  EXPECT_EQ(h.parametersForTime(1030 * kMs).parameters[0], 0.0);
  EXPECT_EQ(send(h, update({"bogus", "1"})), 3);
  EXPECT_EQ(h.parametersForTime(1045 * kMs).parameters[0], 0.0);

  // Smoothing: 1 gives 71; a float then moves 1/71 of the way per 15 ms.
  EXPECT_EQ(send(h, update({"smoothing", "1"})), 0);
  // Smoothing 1 is stored as 71, and 0 below as 1.
  EXPECT_FLOAT_EQ(h.smoothing(), 71.0f);
  EXPECT_EQ(send(h, update({"f", "1.5", "0", "0"})), 0);
  // From 1045 to 1060 ms, one 15 ms step moves f from 0.5 toward 1.5 by 1/71 of the distance: 0.5
  // + 1/71 ≈ 0.5141.
  EXPECT_NEAR(h.parametersForTime(1060 * kMs).parameters[1], 0.5 + 1.0 / 71.0, 1e-4);
  EXPECT_EQ(send(h, update({"smoothing", "0"})), 0);
  EXPECT_FLOAT_EQ(h.smoothing(), 1.0f);

  h.resetParameters();
  auto reset = h.parametersForTime(1075 * kMs).parameters;
  // After resetParameters the next snapshot equals defaultValues exactly, the state included.
  EXPECT_EQ(reset, h.defaultValues());
}

// The imported images are decoded by the loader and carried in the dictionary: the picture of a
// file, the placeholder for a file that is not a picture or too large a picture, in "IMPORTED"
// order; the pictures stay when the files go.
TEST(IsfLoader, ImportedImagesAreDecodedWhereTheFileIsRead) {
  LogCapture quiet;
  TempDir dir;
  // An 8x4 opaque red RGBA picture, and below it a 5000x2 picture.
  ASSERT_TRUE(testing::runFFmpeg("-f lavfi -i color=c=0xff0000:s=8x4 -frames:v 1 -pix_fmt rgba '" +
                                 (dir / "red.png").string() + "'"));
  ASSERT_TRUE(testing::runFFmpeg("-f lavfi -i color=c=0x00ff00:s=5000x2 -frames:v 1 '" + (dir / "wide.png").string() +
                                 "'"));
  dir.write("text.png", "not a picture");
  const auto path = dir.write("pics.fs", shader(R"({"IMPORTED":[{"NAME":"a","PATH":"red.png"},
      {"NAME":"b","PATH":"text.png"},{"NAME":"c","PATH":"wide.png"}]})"));
  ISFShaderTools loader(path.string());
  ASSERT_EQ(loader.status(), 0);
  // Removing red.png after the load shows the pixels were decoded during the load.
  std::filesystem::remove(dir / "red.png");
  const IsfDictionary dictionary = loader.takeDictionary();
  // One slot per IMPORTED entry, in header order.
  const auto pictures = isfImportedPictures(dictionary);
  ASSERT_EQ(pictures.size(), 3u);
  ASSERT_TRUE(pictures[0]);
  EXPECT_EQ(pictures[0]->width, 8u);
  EXPECT_EQ(pictures[0]->height, 4u);
  EXPECT_EQ(pictures[0]->glFormat, kGLRGBA);
  EXPECT_FALSE(pictures[0]->placeholder);
  const int want[] = {255, 0, 0, 255};
  // The first pixel is compared channel by channel, within 3.
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(pictures[0]->pixels[c], want[c], 3) << c;
  // Not a picture, and wider than IsfPictures::kMaxPictureSide: the placeholder.
  for (size_t i : {1u, 2u}) {
    ASSERT_TRUE(pictures[i]) << i;
    EXPECT_TRUE(pictures[i]->placeholder) << i;
    EXPECT_GT(pictures[i]->width, 0u);
  }
  // A dictionary that did not come from the loader has none.
  const auto none = isfImportedPictures(IsfDictionary::parse(R"({"IMPORTED":{"a":{"PATH":"x.png"}}})"));
  // The entry still gets a slot, left empty.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_FALSE(none[0]);
}

}  // namespace
}  // namespace tolvane
