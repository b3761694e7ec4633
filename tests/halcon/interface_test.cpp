// The plug-in's class table, slot choice, Info, SetParam and GetParam, and what it
// asks of the host's services.
#include <cstring>

#include "elf_symbols.h"
#include "hacq_fixture.h"

namespace hacqtest {
namespace {

using tv::halcon::Recorder;
using tv::halcon::Value;

// Drives the plug-in through the host's function table, as the library would, and checks both the
// answers and the side effects. The fixture's host_ makes the calls, PortFree tells from outside
// whether a port's DMA is claimed, and Recorder keeps the spy, allocation and error calls the
// plug-in made to the host. Tests of parameters first open an instance with kSmall, since they
// read and change the data of an opened one. Table-driven tests cover the queries and the
// parameter names, and single tests cover calls whose order matters.
constexpr HacqStatus kNotSupported = 5327;
constexpr HacqStatus kUnknownParameter = 5321;

HacqValue Integer(int64_t l) {
  HacqValue v{};
  v.type = HACQ_VALUE_INT;
  v.v.l = l;
  return v;
}

// Only the pointer is stored, so the text must outlive the value; the string literals in the rows
// do.
HacqValue Text(const char* s) {
  HacqValue v{};
  v.type = HACQ_VALUE_STRING;
  v.v.s = s;
  return v;
}

// The instance's open at the small camera's full size on a port.
const std::vector<std::pair<std::string, std::string>> kSmall = {{"horizontal_resolution", "64"},
                                                                 {"vertical_resolution", "16"}};

// The port may also be -1, which goes in as the text "-1" and asks for any free slot.
std::vector<std::pair<std::string, std::string>> SmallOn(int port) {
  auto settings = kSmall;
  settings.push_back({"port", std::to_string(port)});
  return settings;
}

// Its SDK copy stays inside: the library finds only the entry point.
TEST(HacqPlugin, ExportsOnlyTheEntryPoint) {
  // ElementsAre wants exactly this list, so one more exported symbol fails the test as surely as a
  // missing FGInit.
  EXPECT_THAT(tv::test::DefinedDynamicSymbols(HACQ_PLUGIN_MODULE), testing::ElementsAre("FGInit"));
}

TEST_F(HacqTest, InitFillsSettingsDefaultsAndUnsupportedSlots) {
  const HacqClass& c = host_.fg_class();
  EXPECT_EQ(c.settings[0], 3);
  EXPECT_EQ(c.settings[1], 1);
  EXPECT_EQ(c.settings[2], 0);
  // One instance for each of the two slots that OpenRequest hands out, for ports 0 and 1.
  EXPECT_EQ(c.max_instances, 2);
  const HacqOpenParams& d = c.defaults;
  EXPECT_EQ(d.field, 2);
  EXPECT_EQ(d.bits_per_channel, 8);
  EXPECT_STREQ(d.color_space, "gray");
  EXPECT_EQ(d.gain, 1.0);
  EXPECT_EQ(d.external_trigger, 0);
  EXPECT_STREQ(d.camera_type, "auto");
  EXPECT_STREQ(d.device, "0");
  EXPECT_EQ(d.port, 0);
  EXPECT_EQ(d.line_in, 0);
  for (int64_t v : {d.horizontal_resolution, d.vertical_resolution, d.image_width, d.image_height,
                    d.start_x, d.start_y})
    EXPECT_EQ(v, 0);
  auto instance = NewInstance();
  // Every slot below HACQ_OTHER_OPERATIONS is called, so each must hold a function that answers;
  // an empty slot would not pass.
  for (int slot = 0; slot < HACQ_OTHER_OPERATIONS; ++slot)
    EXPECT_EQ(host_.Other(slot, *instance), kNotSupported) << "slot " << slot;
}

// OpenRequest on a fresh instance of the given port: the slot record chosen, or
// nullptr.
void* Requested(tv::halcon::Host& host, tv::halcon::Instance& instance, int64_t port) {
  instance.record().params.port = port;
  // Cleared first, so that a slot left by an earlier request on the same instance cannot pass for
  // this one's answer.
  instance.record().private_data = nullptr;
  HacqProcContext proc;
  if (host.fg_class().OpenRequest(&proc, &instance.record()) == nullptr) return nullptr;
  return instance.record().private_data;
}

// The probe is only ever asked for a slot, never opened. That a request alone occupies nothing
// shows in the -1 request, which still gets slot0 after both slots were handed out; only the two
// Opens below take slots away from -1.
TEST_F(HacqTest, OpenRequestPicksTheSlotOfThePortOrTheFirstFreeOne) {
  auto probe = NewInstance();
  void* slot0 = Requested(host_, *probe, 0);
  void* slot1 = Requested(host_, *probe, 1);
  ASSERT_NE(slot0, nullptr);
  ASSERT_NE(slot1, nullptr);
  EXPECT_NE(slot0, slot1);
  // The valid ports are 0 and 1, and -1 is the one negative value with a meaning; 2 and -2 lie
  // just outside on either side.
  EXPECT_EQ(Requested(host_, *probe, 2), nullptr);
  EXPECT_EQ(Requested(host_, *probe, -2), nullptr);
  EXPECT_EQ(Requested(host_, *probe, -1), slot0);

  ASSERT_EQ(Open(NewInstance(SmallOn(0))), HACQ_OK);
  EXPECT_EQ(Requested(host_, *probe, -1), slot1);
  ASSERT_EQ(Open(NewInstance(SmallOn(1))), HACQ_OK);
  EXPECT_EQ(Requested(host_, *probe, -1), nullptr);
  // Both slots stay reachable by their port.
  EXPECT_EQ(Requested(host_, *probe, 0), slot0);
}

// Port -1 opens the free slot on that slot's own port.
TEST_F(HacqTest, AnyPortOpensTheChosenSlotsPort) {
  // Port 0 is taken first, so that -1 cannot be mistaken for port 0: the claim has to appear on
  // port 1.
  ASSERT_EQ(Open(NewInstance(SmallOn(0))), HACQ_OK);
  EXPECT_FALSE(PortFree(0));
  EXPECT_TRUE(PortFree(1));
  ASSERT_EQ(Open(NewInstance(SmallOn(-1))), HACQ_OK);
  EXPECT_FALSE(PortFree(1));
}

// "default" is the first card; the caller's text is read, never rewritten.
TEST_F(HacqTest, DefaultDeviceOpensTheFirstCardLeavingTheTextAlone) {
  auto settings = kSmall;
  settings.push_back({"device", "default"});
  tv::halcon::Instance* opened = nullptr;
  ASSERT_EQ(Open(NewInstance(settings), &opened), HACQ_OK);
  // The text is compared in both the instance's record and its parameter record, so that a rewrite
  // to "0" in either is noticed.
  EXPECT_STREQ(opened->record().params.device, "default");
  EXPECT_STREQ(opened->params().record().device, "default");
}

struct InfoRow {
  const char* name;
  int32_t query;
  const char* text;
  // The number of values only; their contents are checked by the tests that follow.
  size_t values;
};

class InfoTest : public HacqTest, public testing::WithParamInterface<InfoRow> {};

TEST_P(InfoTest, AnswersTheQuerysTextAndValues) {
  std::string text;
  std::vector<Value> values;
  // Unknown queries succeed too: 7 and -1 answer HACQ_OK with a text saying so and no values, so a
  // caller cannot tell them by the status.
  ASSERT_EQ(host_.Info(GetParam().query, &text, &values), HACQ_OK);
  EXPECT_EQ(text, GetParam().text);
  EXPECT_EQ(values.size(), GetParam().values);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, InfoTest,
    testing::Values(InfoRow{"Name", 2, "Zentak Tessaview", 0},
                    InfoRow{"Defaults", 3, "Default values (as used for open_framegrabber).", 15},
                    InfoRow{"Parameters", 4, "Additional parameters for this frame grabber.", 15},
                    InfoRow{"Zero", 0, "", 0}, InfoRow{"One", 1, "", 0}, InfoRow{"Five", 5, "", 0},
                    InfoRow{"Six", 6, "", 0}, InfoRow{"Seven", 7, "Unsupported query!", 0},
                    InfoRow{"Negative", -1, "Unsupported query!", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HacqTest, InfoDefaultsAreTheOpenDefaults) {
  std::string text;
  std::vector<Value> values;
  ASSERT_EQ(host_.Info(3, &text, &values), HACQ_OK);
  // An assertion, because the indices below would run past a shorter list.
  ASSERT_EQ(values.size(), 15u);
  // The positions are part of the interface: the caller gets a plain list without names. The
  // expected values are those InitFillsSettingsDefaultsAndUnsupportedSlots finds in the class
  // defaults.
  EXPECT_EQ(values[6].l, 2);  // field
  EXPECT_EQ(values[7].l, 8);  // bits per channel
  EXPECT_EQ(values[8].s, "gray");
  EXPECT_EQ(values[9].d, 1.0);
  EXPECT_EQ(values[11].s, "auto");
  EXPECT_EQ(values[12].s, "0");
}

// Info lists fifteen strings: every name SetParam or GetParam knows, the first
// three fixed, then empty entries.
TEST_F(HacqTest, InfoListsFifteenStringsWithTheKnownParameterNames) {
  std::string text;
  std::vector<Value> values;
  ASSERT_EQ(host_.Info(4, &text, &values), HACQ_OK);
  ASSERT_EQ(values.size(), 15u);
  std::vector<std::string> names;
  for (const Value& v : values) {
    EXPECT_EQ(v.type, HACQ_VALUE_STRING);
    // Dropping the empty entries loses their positions, which the loop over the tail makes up for.
    if (!v.s.empty()) names.push_back(v.s);
  }
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "volatile");
  EXPECT_EQ(names[1], "revision");
  EXPECT_EQ(names[2], "grab_timeout");
  EXPECT_THAT(
      names, testing::UnorderedElementsAre("volatile", "revision", "grab_timeout", "trigger_signal",
                                           "Packed", "LineScan", "IgnoreDV", "InvertDV", "InvertLV",
                                           "InvertFV", "TapOrder", "Channel"));
  // With twelve names, entries 12 to 14 must be empty. An empty entry between the names would push
  // the last name to index 12 or beyond and fail here.
  for (size_t i = names.size(); i < values.size(); ++i) EXPECT_EQ(values[i].s, "") << i;
  tv::halcon::Instance* opened = nullptr;
  ASSERT_EQ(Open(NewInstance(kSmall), &opened), HACQ_OK);
  for (const std::string& name : names) {
    Value got;
    const bool gettable = host_.GetParam(*opened, name, &got) == HACQ_OK;
    // Any status but the unknown-name one counts, as only the name is in question here. Both calls
    // are made for each name, because a set-only name such as "Channel" fails the first. Setting
    // Channel to 0 names the port the instance already has.
    const bool settable = host_.SetParam(*opened, name, Integer(0)) != kUnknownParameter;
    EXPECT_TRUE(gettable || settable) << name;
  }
}

struct GetRow {
  const char* name;
  const char* parameter;
  // For a refusal only this is compared; type and text are then placeholders.
  HacqStatus status;
  int32_t type;
  const char* text;  // or the decimal value of an integer
};

class GetParamTest : public HacqTest, public testing::WithParamInterface<GetRow> {};

TEST_P(GetParamTest, AnswersTheParameter) {
  tv::halcon::Instance* opened = nullptr;
  ASSERT_EQ(Open(NewInstance(kSmall), &opened), HACQ_OK);
  const GetRow& row = GetParam();
  Value got;
  ASSERT_EQ(host_.GetParam(*opened, row.parameter, &got), row.status);
  if (row.status != HACQ_OK) return;
  EXPECT_EQ(got.type, row.type);
  // Integers are compared as decimal text so that one column serves both types: grab_timeout's
  // 5000 matches "5000".
  if (row.type == HACQ_VALUE_INT)
    EXPECT_EQ(std::to_string(got.l), row.text);
  else
    EXPECT_EQ(got.s, row.text);
}

// Names of the interface compare without regard to case; "Channel" is set-only.
INSTANTIATE_TEST_SUITE_P(
    Names, GetParamTest,
    testing::Values(GetRow{"Volatile", "volatile", HACQ_OK, HACQ_VALUE_STRING, "disable"},
                    GetRow{"Revision", "REVISION", HACQ_OK, HACQ_VALUE_STRING, "2.x"},
                    GetRow{"GrabTimeout", "grab_timeout", HACQ_OK, HACQ_VALUE_INT, "5000"},
                    GetRow{"TriggerSignal", "trigger_signal", HACQ_OK, HACQ_VALUE_STRING, "rising"},
                    GetRow{"Packed", "packed", HACQ_OK, HACQ_VALUE_STRING, "0"},
                    GetRow{"TapOrder", "taporder", HACQ_OK, HACQ_VALUE_STRING, "1"},
                    GetRow{"Channel", "Channel", kUnknownParameter, 0, ""},
                    GetRow{"Unknown", "exposure", kUnknownParameter, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct SetRow {
  const char* name;
  const char* parameter;
  HacqValue value;
  HacqStatus status;
  // Flags and numbers such as TapOrder come back as strings, though they are set as integers.
  const char* readBack;  // GetParam's text of `readName` afterwards
  // Kept apart from `parameter` because that name may be unreadable or misspelt on purpose: the
  // Channel row reads "Packed" instead, and the "tapOrder" row reads "TapOrder".
  const char* readName;
};

class SetParamTest : public HacqTest, public testing::WithParamInterface<SetRow> {};

TEST_P(SetParamTest, ChangesTheCameraDataAndPreparesAgain) {
  tv::halcon::Instance* opened = nullptr;
  ASSERT_EQ(Open(NewInstance(kSmall), &opened), HACQ_OK);
  const SetRow& row = GetParam();
  // HACQ_OK does not mean the value was taken as given: TapOrder 15 is answered with HACQ_OK and
  // reads back as 1, and InvertFV 2 reads back as 0. Hence the value is read again in every row,
  // after refusals too.
  EXPECT_EQ(host_.SetParam(*opened, row.parameter, row.value), row.status);
  Value got;
  ASSERT_EQ(host_.GetParam(*opened, row.readName, &got), HACQ_OK);
  EXPECT_EQ(got.s, row.readBack);
}

// Set names compare exactly; a value that is not a number is refused like an
// unknown name, with nothing changed.
INSTANTIATE_TEST_SUITE_P(
    Names, SetParamTest,
    testing::Values(SetRow{"LineScanOn", "LineScan", Integer(1), HACQ_OK, "1", "LineScan"},
                    SetRow{"InvertFVOnlyByOne", "InvertFV", Integer(2), HACQ_OK, "0", "InvertFV"},
                    SetRow{"TapOrder", "TapOrder", Integer(3), HACQ_OK, "3", "TapOrder"},
                    SetRow{"TapOrderOutOfRange", "TapOrder", Integer(15), HACQ_OK, "1", "TapOrder"},
                    SetRow{"TapOrderWrongCase", "tapOrder", Integer(3), kUnknownParameter, "1",
                           "TapOrder"},
                    SetRow{"TextValue", "LineScan", Text("1"), kUnknownParameter, "0", "LineScan"},
                    SetRow{"ChannelOutOfRange", "Channel", Integer(2), HACQ_OK, "0", "Packed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HacqTest, ChannelMovesTheClaimAndKeepsTheOldPortWhenRefused) {
  tv::halcon::Instance* opened = nullptr;
  ASSERT_EQ(Open(NewInstance(kSmall), &opened), HACQ_OK);
  // The move must both claim port 1 and give port 0 back; the second half needs port 0 free so
  // that another client can take it.
  ASSERT_EQ(host_.SetParam(*opened, "Channel", Integer(1)), HACQ_OK);
  EXPECT_TRUE(PortFree(0));
  EXPECT_FALSE(PortFree(1));

  hNUVGRB other = NUVGRB_Init();
  ASSERT_NE(other, nullptr);
  // A second SDK handle plays the other client and holds port 0, so that the move back has to fail
  // at the claim.
  ASSERT_EQ(NUVGRB_GetDMAAccessEx(other, 0), NUVGRB_OK);
  EXPECT_EQ(host_.SetParam(*opened, "Channel", Integer(0)), 5312);
  // Released before the checks, as PortFree(0) would otherwise see this client's claim and not
  // whether the instance left one behind.
  NUVGRB_ReleaseDMAAccessEx(other, 0);
  NUVGRB_Done(other);
  EXPECT_FALSE(PortFree(1));
  EXPECT_TRUE(PortFree(0));
}

TEST_F(HacqTest, SpyReportsCallsOnlyWhenBothFlagsAreOn) {
  std::string text;
  std::vector<Value> values;
  // Only the first flag is on, so the call must leave no entry; the same query is then repeated
  // with both, which makes the flags the only difference.
  HROInfo = {1, 0};
  ASSERT_EQ(host_.Info(3, &text, &values), HACQ_OK);
  EXPECT_TRUE(Recorder::Spies().empty());
  HROInfo = {1, 1};
  ASSERT_EQ(host_.Info(3, &text, &values), HACQ_OK);
  const auto spies = Recorder::Spies();
  // One entry for one Info call, and the earlier silent call has added none.
  ASSERT_EQ(spies.size(), 1u);
  EXPECT_EQ(spies[0].file, "..\\HNuvGrb");
  EXPECT_NE(spies[0].text.find("HFgGetDefaults"), std::string::npos);
  EXPECT_GT(spies[0].line, 0);
}

TEST_F(HacqTest, MemoryTracingAllocatesWithFileAndLine) {
  std::string text;
  std::vector<Value> values;
  ASSERT_EQ(host_.Info(4, &text, &values), HACQ_OK);
  // Switched on between two equal calls. Each makes one allocation, so entry 0 is the plain one
  // and entry 1 the traced one, which carries file and line.
  HTraceMemory = 1;
  ASSERT_EQ(host_.Info(4, &text, &values), HACQ_OK);
  const auto allocations = Recorder::Allocations();
  ASSERT_EQ(allocations.size(), 2u);
  EXPECT_FALSE(allocations[0].checked);
  EXPECT_TRUE(allocations[1].checked);
  EXPECT_EQ(allocations[1].file, "..\\HNuvGrb");
  EXPECT_GT(allocations[1].line, 0);
}

// A failed service call is reported with its text and line, and answered as
// HProcessErr says.
TEST_F(HacqTest, FailedCallIsReportedAndAnsweredAsTheHostSays) {
  std::string text;
  std::vector<Value> values;
  // Makes the first allocation that follows fail, which for query 4 is the one for its list of
  // values.
  Recorder::FailAllocation(1);
  EXPECT_EQ(host_.Info(4, &text, &values), 6001);
  auto errors = Recorder::Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].result, 6001);
  EXPECT_EQ(errors[0].file, "..\\HNuvGrb");
  EXPECT_NE(errors[0].text.find("HXAlloc"), std::string::npos);
  // 4711 differs from the allocation's own 6001, so getting it back shows that the plug-in returns
  // what HProcessErr answers and not the code it reported.
  Recorder::SetProcessErrAnswer(4711);
  // The failure is armed again for the second call.
  Recorder::FailAllocation(1);
  EXPECT_EQ(host_.Info(4, &text, &values), 4711);
  // A failed query must hand over no part of the list.
  EXPECT_TRUE(values.empty());
}

}  // namespace
}  // namespace hacqtest
