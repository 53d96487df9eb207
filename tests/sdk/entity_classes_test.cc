// The entity classes against a table-driven device over a TCP link: the wire
// bytes of every method form, the decoded values, and the methods with
// algorithms of their own.
#include "gridvault/EntityClasses.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/device_sim_table.h"
#include "tests/sim/device_sim_transport.h"

namespace Tessaron::GridVault {
namespace {

using gvsim::device::Bytes;
using gvsim::device::MakeFrame;
using gvsim::device::TableDevice;
using gvsim::device::TcpDevice;

// Module address shared by the simulated device, the Module under test and every expected frame
// built by Request, so recorded and expected frames compare byte for byte.
constexpr u8 kModule = 0x02;
// Entity index used by every entity here. In class-table requests it travels as the third byte
// OR'd with 0x20 (3 becomes 0x23). In the raw I2C frames below it travels unchanged.
constexpr u8 kIndex = 3;

// Encodes the low `width` bytes of `value` most significant first, the order set values take on
// the wire. The countdown `i-- > 0` visits width-1 down to 0, so BE(0x1F90, 2) gives {0x1F, 0x90}.
// A width of 0 gives an empty vector.
Bytes BE(u32 value, u32 width) {
  Bytes out;
  for (u32 i = width; i-- > 0;) out.push_back(static_cast<u8>(value >> (8 * i)));
  return out;
}

// Takes `a` by value so it can append to it and return it without touching the caller's vector.
// This lets nested calls such as Cat(Cat(header, body), {0x00}) build a frame in one expression.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Wraps a payload in the device's frame for kModule, the same form the device records, so whole
// received frames can be compared against it.
Bytes Request(const Bytes& data) { return MakeFrame(kModule, data); }

// Device, TCP listener and Module are static and built once per suite, so every test shares one
// link and one device table. Each test therefore seeds the values it reads and clears the hooks it
// installs.
class EntityClassesTest : public ::testing::Test {
 protected:
  // Order matters here: the device exists before the listener that serves it, and the Module is
  // configured before it connects. If an ASSERT fails, this function returns early and SetUp then
  // fails every test on the isConnected check.
  static void SetUpTestSuite() {
    device_ = std::make_shared<TableDevice>(kModule);
    tcp_ = new TcpDevice(device_);
    module_ = new Module(kModule, 0);
    tEtherConfig config;
    config.networking = 0;
    config.fallback = 0;
    ASSERT_EQ(module_->setConfig(config), tErrNone);
    // The spec is value-initialized, then pointed at the listener's own address and port, so the
    // Module connects to this process's simulated device over TCP.
    linkSpec spec{};
    spec.type = TCPIP;
    spec.module = kModule;
    spec.ip_address = TcpDevice::address();
    spec.ip_port = tcp_->port();
    ASSERT_EQ(module_->connectFromSpec(spec), tErrNone);
  }

  // Shuts down in reverse order of setup: the Module (and its link) first, then the listener, then
  // the fixture's reference to the device.
  static void TearDownTestSuite() {
    delete module_;
    module_ = nullptr;
    delete tcp_;
    tcp_ = nullptr;
    device_.reset();
  }

  // Stops each test at once if the suite-level connection was never made.
  void SetUp() override { ASSERT_TRUE(module_ != nullptr && module_->isConnected()); }

  // Requests the device received from `mark` on.
  static std::vector<Bytes> Since(size_t mark) {
    // Works on a copy of the device's log. The mark is clamped to the log size, so a mark past the
    // end (5 with 3 received) yields an empty vector instead of an invalid iterator.
    const std::vector<Bytes> all = device_->received();
    return std::vector<Bytes>(all.begin() + static_cast<long>(std::min(mark, all.size())), all.end());
  }
  // Current length of the device's request log. Taken before a call and passed to Since, it
  // isolates exactly the frames that call produced.
  static size_t Mark() { return device_->received().size(); }

  // One get whose request and reply order every packet sent before it.
  static void RoundTrip() {
    // Seeds the serial number (class 3, option 9, index 0, 4 bytes) so the get below succeeds.
    // Tests that call this and then expect Since(before).size() == 1 count this get's request as
    // the only one, which shows the refused calls before it sent nothing.
    device_->SetValue(3, 9, 0, 4, 1);
    SystemClass system;
    system.init(module_, 0);
    u32 serial = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), tErrNone);
  }

  static inline std::shared_ptr<TableDevice> device_;
  static inline TcpDevice* tcp_ = nullptr;
  static inline Module* module_ = nullptr;
};

// ---- get

struct GetCase {
  // Trace label: class and call expression, both stringized by GET_CASE.
  const char* name;
  u8 cls;
  u8 option;
  // Subindex byte to seed and expect after the header. It is int so -1 can mean none while 0..255
  // stay valid.
  int subindex;  // -1: none
  // Byte width the device stores and replies with, taken from sizeof(T) in GET_CASE.
  u32 width;
  // Raw value the device holds. The case decodes it into `expected`.
  u32 wire;
  // Performs the get against the module and widens the decoded value to s64, so signed and
  // unsigned results of every width compare in one field.
  std::function<tErr(Module*, s64*)> call;
  s64 expected;
};

// Builds a GetCase from the value type T and a call expression that names `v`. The lambda binds a
// fresh entity to kIndex, runs the expression and widens `v`. A s32 wire value of 0xFFFFFF9C
// therefore arrives as -100, while a u32 of 0xFFFF0000 stays positive.
#define GET_CASE(Class, T, cls, option, subindex, wire, expected, ...)                  \
  GetCase {                                                                             \
    #Class "::" #__VA_ARGS__, cls, option, subindex, sizeof(T), wire,                   \
        [](Module* module, s64* out) {                                                  \
          Class entity;                                                                 \
          entity.init(module, kIndex);                                                  \
          T v{};                                                                        \
          const tErr err = entity.__VA_ARGS__;                                          \
          *out = v;                                                                     \
          return err;                                                                   \
        },                                                                              \
        expected                                                                        \
  }

// For each case: seeds the device, performs the call, and checks the error, the decoded value and
// that exactly one frame was sent. That frame is class, option|0x40, kIndex|0x20, plus the
// subindex if any. getSerialNumber, for example, must send {3, 0x49, 0x23}. Mark and Since come in
// as functions because this is a free function outside the fixture.
void RunGetCases(TableDevice* device, Module* module, const std::vector<GetCase>& cases,
                 const std::function<size_t()>& mark,
                 const std::function<std::vector<Bytes>(size_t)>& since) {
  for (const GetCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.subindex < 0) {
      device->SetValue(c.cls, c.option, kIndex, c.width, c.wire);
    } else {
      // Subindexes up to 0xFF fit the u8 cast, which is how attribute bytes such as 0xC5 travel.
      device->SetSubValue(c.cls, c.option, kIndex, static_cast<u8>(c.subindex), c.width, c.wire);
    }
    const size_t before = mark();
    s64 got = 0;
    EXPECT_EQ(c.call(module, &got), tErrNone);
    EXPECT_EQ(got, c.expected);
    Bytes request{c.cls, static_cast<u8>(c.option | 0x40), kIndex | 0x20};
    if (c.subindex >= 0) request.push_back(static_cast<u8>(c.subindex));
    EXPECT_EQ(since(before), std::vector<Bytes>{Request(request)});
  }
}

TEST_F(EntityClassesTest, GetSendsTheOptionAndDecodesTheWidth) {
  // Covers 1-, 2- and 4-byte widths and both signs. In two's complement, 0xFFB3B4C0 as s32 is
  // -5000000, 0xFFFFFC18 is -1000, and 0x80000000 is INT32_MIN. 0x00005A3C is 23040 + 60 = 23100.
  const std::vector<GetCase> cases = {
      GET_CASE(SystemClass, u32, 3, 9, -1, 0x12345678, 0x12345678, getSerialNumber(&v)),
      GET_CASE(SystemClass, u8, 3, 8, -1, 0x10, 0x10, getModel(&v)),
      GET_CASE(SystemClass, s32, 3, 23, -1, 0xFFFFFF9C, -100, getMaximumTemperature(&v)),
      GET_CASE(MuxClass, s32, 6, 4, -1, 0xFFFFFFFE, -2, getConfiguration(&v)),
      GET_CASE(PointerClass, u16, 7, 1, -1, 0xBEEF, 0xBEEF, getOffset(&v)),
      GET_CASE(RCServoClass, u8, 13, 2, -1, 0x7F, 0x7F, getPosition(&v)),
      GET_CASE(SignalClass, u32, 14, 3, -1, 0x01020304, 0x01020304, getT3Time(&v)),
      GET_CASE(EqualizerClass, u8, 15, 2, -1, 0xA5, 0xA5, getTransmitterConfig(&v)),
      GET_CASE(USBClass, u32, 18, 9, -1, 0xFFFF0000, 0xFFFF0000, getHubMode(&v)),
      GET_CASE(AnalogClass, u16, 30, 2, -1, 0x8001, 0x8001, getValue(&v)),
      GET_CASE(DigitalClass, u32, 31, 3, -1, 0x0000FFFF, 0xFFFF, getStateAll(&v)),
      GET_CASE(RailClass, s32, 32, 1, -1, 0x80000000, INT32_MIN, getVoltage(&v)),
      GET_CASE(TemperatureClass, s32, 33, 3, -1, 0x00005A3C, 23100, getValueMax(&v)),
      GET_CASE(RelayClass, s32, 34, 2, -1, 0xFFFFFC18, -1000, getVoltage(&v)),
      GET_CASE(UARTClass, u32, 35, 2, -1, 115200, 115200, getBaudRate(&v)),
      GET_CASE(PowerDeliveryClass, u32, 36, 8, -1, 0x11, 0x11, getLinkState(&v)),
      GET_CASE(PowerDeliveryClass, u32, 36, 43, -1, 0x0BADF00D, 0x0BADF00D, requestStatus(&v)),
      GET_CASE(PortClass, s32, 37, 1, -1, 0xFFB3B4C0, -5000000, getVbusVoltage(&v)),
      GET_CASE(PortClass, u16, 37, 46, -1, 0x0102, 0x0102, getCC2State(&v)),
      GET_CASE(USBSystemClass, u32, 38, 4, -1, 0xAABBCCDD, 0xAABBCCDD, getDataRoleList(&v)),
      GET_CASE(EthernetClass, u8, 39, 2, -1, 1, 1, getNetworkConfiguration(&v)),
      GET_CASE(PoEClass, s32, 40, 11, -1, 25500, 25500, getTotalPower(&v)),
      GET_CASE(HDBaseTClass, s32, 41, 6, -1, 0xFFFFFFFF, -1, getMSEB(&v)),
      GET_CASE(TimerClass, u32, 79, 1, -1, 60000, 60000, getExpiration(&v)),
      GET_CASE(ClockClass, u16, 83, 1, -1, 2026, 2026, getYear(&v)),
  };
  RunGetCases(device_.get(), module_, cases, Mark, Since);
}

TEST_F(EntityClassesTest, GetWithSubindexCarriesTheSubindex) {
  // Subindex cases, including attribute bytes for PowerDeliveryClass. By these expectations and
  // the pack test below, bit 7 is set for role 2, bit 6 for partner 1, and the low six bits hold
  // the index. So getNumberOfPowerDataObjects(0, 1) sends 0x00 and getPowerDataObjectEnabled(2, 3)
  // sends 0x83.
  const std::vector<GetCase> cases = {
      GET_CASE(MuxClass, s32, 6, 3, 2, 0xFFFFFFF6, -10, getChannelVoltage(2, &v)),
      GET_CASE(EqualizerClass, u8, 15, 1, 4, 0x33, 0x33, getReceiverConfig(4, &v)),
      GET_CASE(USBClass, s32, 18, 7, 3, 0x000001F4, 500, getPortCurrent(3, &v)),
      GET_CASE(USBClass, u32, 18, 20, 1, 0x00010002, 0x00010002, getPortMode(1, &v)),
      GET_CASE(PowerDeliveryClass, u8, 36, 44, 5, 1, 1, getFlagMode(5, &v)),
      GET_CASE(PowerDeliveryClass, u8, 36, 4, 0xC1, 0x0F, 0x0F, getPowerDataObjectEnabledList(0xC1, &v)),
      // The attribute byte travels as the subindex: role 2, partner 1, index 5.
      GET_CASE(PowerDeliveryClass, u32, 36, 1, 0xC5, 0x0A019096, 0x0A019096,
               getPowerDataObject(1, 2, 5, &v)),
      GET_CASE(PowerDeliveryClass, u8, 36, 5, 0x00, 7, 7, getNumberOfPowerDataObjects(0, 1, &v)),
      GET_CASE(PowerDeliveryClass, u8, 36, 3, 0x83, 1, 1, getPowerDataObjectEnabled(2, 3, &v)),
      GET_CASE(PowerDeliveryClass, u32, 36, 6, 0xC0, 0xCAFEF00D, 0xCAFEF00D,
               getRequestDataObject(1, &v)),
      GET_CASE(EthernetClass, u16, 39, 13, 1, 8080, 8080, getInterfacePort(1, &v)),
      GET_CASE(PoEClass, s32, 40, 8, 3, 0xFFFF0000, -65536, getPairVoltage(3, &v)),
      GET_CASE(StoreClass, u8, 77, 3, 6, 2, 2, getSlotState(6, &v)),
  };
  RunGetCases(device_.get(), module_, cases, Mark, Since);
}

TEST_F(EntityClassesTest, GetWithSubindexTakesAReplyThatEchoesIt) {
  // Makes the device repeat the subindex in its reply, so the decoder must accept the echoed byte
  // and still read the value after it. The flag is cleared at the end because the device is shared
  // with later tests. EXPECT failures do not return early, so the clear always runs.
  device_->SetEchoSubindex(true);
  const std::vector<GetCase> cases = {
      GET_CASE(USBClass, s32, 18, 7, 3, 0xFFFFFF38, -200, getPortCurrent(3, &v)),
      GET_CASE(EthernetClass, u16, 39, 13, 1, 443, 443, getInterfacePort(1, &v)),
      GET_CASE(StoreClass, u8, 77, 7, 2, 1, 1, getSlotLocked(2, &v)),
  };
  RunGetCases(device_.get(), module_, cases, Mark, Since);
  device_->SetEchoSubindex(false);
}

// ---- set

struct SetCase {
  // Trace label built by SET_CASE from class and call.
  const char* name;
  u8 cls;
  u8 option;
  int subindex;  // -1: none
  // Width of the value on the wire. It is given explicitly because the call expression's argument
  // type is not known to the case.
  u32 width;
  // Raw value expected both in the device table after the set and, big-endian, in the request
  // after its header.
  u32 wire;
  // Performs the set and returns its error code.
  std::function<tErr(Module*)> call;
};

// Like GET_CASE, but the call expression is the whole set, and its tErr is returned as is.
#define SET_CASE(Class, cls, option, subindex, width, wire, ...) \
  SetCase {                                                       \
    #Class "::" #__VA_ARGS__, cls, option, subindex, width, wire, \
        [](Module* module) {                                      \
          Class entity;                                           \
          entity.init(module, kIndex);                            \
          return entity.__VA_ARGS__;                              \
        }                                                         \
  }

// Zeroes the target first so a leftover value cannot pass the check. It then expects the stored
// value and one frame: class, option|0x80, kIndex|0x20, an optional subindex, and the value in
// `width` bytes most significant first. setYear(2026) must send {83, 0x81, 0x23, 0x07, 0xEA}.
void RunSetCases(TableDevice* device, Module* module, const std::vector<SetCase>& cases,
                 const std::function<size_t()>& mark,
                 const std::function<std::vector<Bytes>(size_t)>& since) {
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A subindex of -1 casts to 0xFF here, but that byte is used only when the case has a
    // subindex.
    const u8 subindex = static_cast<u8>(c.subindex);
    if (c.subindex < 0) device->SetValue(c.cls, c.option, kIndex, c.width, 0);
    else device->SetSubValue(c.cls, c.option, kIndex, subindex, c.width, 0);
    const size_t before = mark();
    EXPECT_EQ(c.call(module), tErrNone);
    EXPECT_EQ(device->Value(c.cls, c.option, kIndex, c.subindex), c.wire);
    Bytes request{c.cls, static_cast<u8>(c.option | 0x80), kIndex | 0x20};
    if (c.subindex >= 0) request.push_back(subindex);
    EXPECT_EQ(since(before), std::vector<Bytes>{Request(Cat(request, BE(c.wire, c.width)))});
  }
}

TEST_F(EntityClassesTest, SetSendsTheValueInItsWidth) {
  // Negative arguments go out in two's complement at the row's width. setVoltage(-1234) becomes
  // 0xFFFFFB2E, and setSplitMode(-5) becomes 0xFFFFFFFB.
  const std::vector<SetCase> cases = {
      SET_CASE(SystemClass, 3, 2, -1, 1, 0x04, setRouter(0x04)),
      SET_CASE(SystemClass, 3, 20, -1, 1, 0x06, routeToMe(0x06)),
      SET_CASE(AppClass, 5, 1, -1, 4, 0xDEADBEEF, execute(0xDEADBEEF)),
      SET_CASE(MuxClass, 6, 5, -1, 4, 0xFFFFFFFB, setSplitMode(-5)),
      SET_CASE(PointerClass, 7, 7, -1, 1, 3, initiateTransferToStore(3)),
      SET_CASE(PointerClass, 7, 7, -1, 1, 4, initiateTransferFromStore(4)),
      SET_CASE(PointerClass, 7, 5, -1, 2, 0xFEDC, setShort(0xFEDC)),
      SET_CASE(RCServoClass, 13, 3, -1, 1, 1, setReverse(1)),
      SET_CASE(SignalClass, 14, 4, -1, 4, 0x00ABCDEF, setT2Time(0x00ABCDEF)),
      SET_CASE(EqualizerClass, 15, 2, -1, 1, 9, setTransmitterConfig(9)),
      SET_CASE(USBClass, 18, 1, -1, 1, 2, setPortEnable(2)),
      SET_CASE(USBClass, 18, 24, -1, 1, 5, setSuperSpeedDataDisable(5)),
      SET_CASE(AnalogClass, 30, 3, -1, 4, 0xFFFFFB2E, setVoltage(-1234)),
      SET_CASE(DigitalClass, 31, 6, -1, 1, 7, setLinkChannel(7)),
      SET_CASE(RailClass, 32, 3, -1, 4, 0x000F4240, setCurrentLimit(1000000)),
      SET_CASE(RelayClass, 34, 1, -1, 1, 1, setEnable(1)),
      SET_CASE(UARTClass, 35, 6, -1, 1, 2, setParity(2)),
      SET_CASE(PowerDeliveryClass, 36, 42, -1, 1, 3, request(3)),
      SET_CASE(PowerDeliveryClass, 36, 41, -1, 4, 0x80000001, setOverride(0x80000001)),
      // The attribute byte (role 2, index 5) is the value, not a subindex.
      SET_CASE(PowerDeliveryClass, 36, 15, -1, 1, 0x85, resetPowerDataObjectToDefault(2, 5)),
      SET_CASE(PortClass, 37, 6, -1, 1, 1, setPowerEnabled(1)),
      SET_CASE(PortClass, 37, 40, -1, 4, 0xFFFFFFFF, setVconnAccumulatedPower(-1)),
      SET_CASE(USBSystemClass, 38, 5, -1, 4, 0x0000000F, setEnabledList(0x0F)),
      SET_CASE(EthernetClass, 39, 1, -1, 1, 1, setEnabled(1)),
      SET_CASE(PoEClass, 40, 13, -1, 4, 0x7FFFFFFF, setTotalAccumulatedPower(INT32_MAX)),
      SET_CASE(HDBaseTClass, 41, 12, -1, 1, 2, setLinkRole(2)),
      SET_CASE(StoreClass, 77, 1, -1, 1, 4, slotEnable(4)),
      SET_CASE(StoreClass, 77, 2, -1, 1, 4, slotDisable(4)),
      SET_CASE(TimerClass, 79, 2, -1, 1, 1, setMode(1)),
      SET_CASE(ClockClass, 83, 1, -1, 2, 2026, setYear(2026)),
  };
  RunSetCases(device_.get(), module_, cases, Mark, Since);
}

TEST_F(EntityClassesTest, SetWithSubindexPutsTheSubindexBeforeTheValue) {
  // In each frame the subindex byte comes right after the header and before the value.
  // setInterfacePort(2, 0x1F90), for example, sends {39, 0x8D, 0x23, 0x02, 0x1F, 0x90}.
  const std::vector<SetCase> cases = {
      SET_CASE(EqualizerClass, 15, 1, 2, 1, 0x44, setReceiverConfig(2, 0x44)),
      SET_CASE(USBClass, 18, 17, 1, 4, 1500, setPortCurrentLimit(1, 1500)),
      SET_CASE(USBClass, 18, 36, 0, 1, 1, setCableFlip(0, 1)),
      SET_CASE(PowerDeliveryClass, 36, 44, 3, 1, 1, setFlagMode(3, 1)),
      SET_CASE(PowerDeliveryClass, 36, 1, 0x87, 4, 0x0001912C, setPowerDataObject(2, 7, 0x0001912C)),
      SET_CASE(PowerDeliveryClass, 36, 3, 0x02, 1, 1, setPowerDataObjectEnabled(1, 2, 1)),
      SET_CASE(PowerDeliveryClass, 36, 6, 0x80, 4, 0x12345678, setRequestDataObject(0x12345678)),
      SET_CASE(EthernetClass, 39, 13, 2, 2, 0x1F90, setInterfacePort(2, 0x1F90)),
      SET_CASE(PoEClass, 40, 12, 1, 4, 0xFFFFFF00, setPairAccumulatedPower(1, -256)),
      SET_CASE(PoEClass, 40, 4, 3, 1, 4, setPairSourcingClass(3, 4)),
      SET_CASE(StoreClass, 77, 7, 5, 1, 1, setSlotLocked(5, 1)),
  };
  RunSetCases(device_.get(), module_, cases, Mark, Since);
}

// ---- methods called with their arguments as given: one case shape for each
// form, named after the class and method it calls.

template <typename Signature>
struct MethodCase {
  // Trace label: class and method name from METHOD_CASE.
  const char* name;
  u8 cls;
  u8 option;
  // The case's signature fixes the argument list for its form. Each test then checks results its
  // own way, so no width or wire value is stored.
  std::function<Signature> call;
};

// A generic lambda taking `auto... args` converts to the case's std::function, so one macro serves
// every signature. Each call binds a fresh entity to kIndex and passes the arguments straight to
// the named method.
#define METHOD_CASE(Case, Class, cls, option, method) \
  Case {                                              \
    #Class "::" #method, cls, option,                 \
        [](Module* module, auto... args) {            \
          Class entity;                               \
          entity.init(module, kIndex);                \
          return entity.method(args...);              \
        }                                             \
  }

using ActionCase = MethodCase<tErr(Module*)>;
using BytesGetCase = MethodCase<tErr(Module*, u8*, u32, u32*)>;
using BytesSetCase = MethodCase<tErr(Module*, const u8*, u32)>;
using ListGetCase = MethodCase<tErr(Module*, u32*, u32, u32*)>;
using ListSetCase = MethodCase<tErr(Module*, const u32*, u32)>;
// Shorthands that fix the case type per form, so each table below lists only class, class number,
// option and method.
#define ACTION_CASE(Class, cls, option, method) METHOD_CASE(ActionCase, Class, cls, option, method)
#define BYTES_GET_CASE(Class, cls, option, method) \
  METHOD_CASE(BytesGetCase, Class, cls, option, method)
#define BYTES_SET_CASE(Class, cls, option, method) \
  METHOD_CASE(BytesSetCase, Class, cls, option, method)
#define LIST_GET_CASE(Class, cls, option, method) \
  METHOD_CASE(ListGetCase, Class, cls, option, method)
#define LIST_SET_CASE(Class, cls, option, method) \
  METHOD_CASE(ListSetCase, Class, cls, option, method)

// ---- action

TEST_F(EntityClassesTest, ActionSendsASetWithoutValueAndWaitsForItsReply) {
  // An action sends the set marker with no value bytes, for example save as {3, 0x8A, 0x23}. The
  // device's action count for that option must then read 1.
  const std::vector<ActionCase> cases = {
      ACTION_CASE(SystemClass, 3, 10, save),
      ACTION_CASE(SystemClass, 3, 11, reset),
      ACTION_CASE(SystemClass, 3, 24, logEvents),
      ACTION_CASE(SystemClass, 3, 37, resetDeviceToFactoryDefaults),
      ACTION_CASE(AnalogClass, 30, 6, initiateBulkCapture),
      ACTION_CASE(RailClass, 32, 20, clearFaults),
      ACTION_CASE(PortClass, 37, 39, resetVbusAccumulatedPower),
      ACTION_CASE(PortClass, 37, 41, resetVconnAccumulatedPower),
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.name);
    device_->SetAction(c.cls, c.option, kIndex);
    const size_t before = Mark();
    EXPECT_EQ(c.call(module_), tErrNone);
    EXPECT_EQ(device_->Actions(c.cls, c.option, kIndex), 1u);
    EXPECT_EQ(Since(before),
              std::vector<Bytes>{Request({c.cls, static_cast<u8>(c.option | 0x80), kIndex | 0x20})});
  }
}

// ---- byte strings

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST_F(EntityClassesTest, ByteStringGetCollectsTheChunks) {
  const std::vector<BytesGetCase> cases = {
      BYTES_GET_CASE(SystemClass, 3, 32, getName),
      BYTES_GET_CASE(PortClass, 37, 27, getName),
      BYTES_GET_CASE(EthernetClass, 39, 11, getHostname),
      BYTES_GET_CASE(EthernetClass, 39, 12, getMACAddress),
      BYTES_GET_CASE(EthernetClass, 39, 6, getIPv4Address),
      BYTES_GET_CASE(HDBaseTClass, 41, 1, getSerialNumber),
      BYTES_GET_CASE(HDBaseTClass, 41, 11, getUSB3DeviceTree),
  };
  // The value is long enough that the device returns it in more than one chunk. The caller's
  // 64-byte buffer must still receive it contiguously from a single get request.
  const Bytes value = Text("a name of thirty characters..");  // 30 bytes: two chunks
  for (const BytesGetCase& c : cases) {
    SCOPED_TRACE(c.name);
    device_->SetBytes(c.cls, c.option, kIndex, value);
    const size_t before = Mark();
    std::array<u8, 64> buffer{};
    u32 count = 0;
    EXPECT_EQ(c.call(module_, buffer.data(), buffer.size(), &count), tErrNone);
    // ASSERT here stops the case before the slice below if the count is wrong.
    ASSERT_EQ(count, value.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), value);
    EXPECT_EQ(Since(before),
              std::vector<Bytes>{Request({c.cls, static_cast<u8>(c.option | 0x40), kIndex | 0x20})});
  }
}

TEST_F(EntityClassesTest, ByteStringSetSendsNumberedChunks) {
  // Each set empties the device's bytes first, so the comparison below proves the whole value
  // arrived.
  const std::vector<BytesSetCase> cases = {
      BYTES_SET_CASE(SystemClass, 3, 32, setName),
      BYTES_SET_CASE(PortClass, 37, 27, setName),
      BYTES_SET_CASE(EthernetClass, 39, 11, setHostname),
      BYTES_SET_CASE(EthernetClass, 39, 3, setStaticIPv4Address),
  };
  const Bytes value = Text("a name of thirty characters..");
  for (const BytesSetCase& c : cases) {
    SCOPED_TRACE(c.name);
    device_->SetBytes(c.cls, c.option, kIndex, {});
    const size_t before = Mark();
    EXPECT_EQ(c.call(module_, value.data(), value.size()), tErrNone);
    EXPECT_EQ(device_->BytesValue(c.cls, c.option, kIndex), value);
    const Bytes header{c.cls, static_cast<u8>(c.option | 0x80), kIndex | 0x20};
    // The expected split: the first 24 value bytes followed by 0x80, then the remaining bytes
    // followed by 0x01. Each goes in its own set frame with the same header.
    const Bytes first = Cat(Cat(header, Bytes(value.begin(), value.begin() + 24)), {0x80});
    const Bytes second = Cat(Cat(header, Bytes(value.begin() + 24, value.end())), {0x01});
    EXPECT_EQ(Since(before), (std::vector<Bytes>{Request(first), Request(second)}));
  }
}

// ---- lists of 32-bit words

// Three words and their bytes on the wire, least significant byte first.
const std::vector<u32> kWords = {0x11223344, 0xA0B0C0D0, 0x00000005};
// The three words byte by byte, least significant first: 0x11223344 is 44 33 22 11. Twelve bytes,
// which fits in one chunk.
const Bytes kWordBytes = {0x44, 0x33, 0x22, 0x11, 0xD0, 0xC0, 0xB0, 0xA0, 0x05, 0x00, 0x00, 0x00};

// List gets at namespace scope, each called by the test below through the ListGetCase signature
// (list, capacity in words, count out).
const std::vector<ListGetCase> kListGets = {
    LIST_GET_CASE(SystemClass, 3, 31, getInputPowerBehaviorConfig),
    LIST_GET_CASE(PowerDeliveryClass, 36, 2, getPowerDataObjectList),
    LIST_GET_CASE(PowerDeliveryClass, 36, 9, getAttachTimeElapsed),
    LIST_GET_CASE(USBSystemClass, 38, 6, getModeList),
    LIST_GET_CASE(USBSystemClass, 38, 7, getStateList),
    LIST_GET_CASE(USBSystemClass, 38, 9, getPowerBehaviorConfig),
    LIST_GET_CASE(USBSystemClass, 38, 11, getDataRoleBehaviorConfig),
};

// A 12-byte reply must decode into 3 words through one get request. Count is reported in words,
// not bytes.
TEST_F(EntityClassesTest, ListGetCountsWordsSentLeastSignificantByteFirst) {
  for (const ListGetCase& c : kListGets) {
    SCOPED_TRACE(c.name);
    device_->SetBytes(c.cls, c.option, kIndex, kWordBytes);
    const size_t before = Mark();
    std::array<u32, 8> list{};
    u32 count = 0;
    EXPECT_EQ(c.call(module_, list.data(), list.size(), &count), tErrNone);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(std::vector<u32>(list.begin(), list.begin() + count), kWords);
    EXPECT_EQ(Since(before),
              std::vector<Bytes>{Request({c.cls, static_cast<u8>(c.option | 0x40), kIndex | 0x20})});
  }
}

// The whole 12-byte list goes in one set frame, followed by the single byte 0x00.
TEST_F(EntityClassesTest, ListSetSendsWordsLeastSignificantByteFirst) {
  const std::vector<ListSetCase> cases = {
      LIST_SET_CASE(SystemClass, 3, 31, setInputPowerBehaviorConfig),
      LIST_SET_CASE(USBSystemClass, 38, 6, setModeList),
      LIST_SET_CASE(USBSystemClass, 38, 9, setPowerBehaviorConfig),
      LIST_SET_CASE(USBSystemClass, 38, 11, setDataRoleBehaviorConfig),
  };
  for (const ListSetCase& c : cases) {
    SCOPED_TRACE(c.name);
    device_->SetBytes(c.cls, c.option, kIndex, {});
    const size_t before = Mark();
    EXPECT_EQ(c.call(module_, kWords.data(), kWords.size()), tErrNone);
    EXPECT_EQ(device_->BytesValue(c.cls, c.option, kIndex), kWordBytes);
    const Bytes header{c.cls, static_cast<u8>(c.option | 0x80), kIndex | 0x20};
    EXPECT_EQ(Since(before), std::vector<Bytes>{Request(Cat(Cat(header, kWordBytes), {0x00}))});
  }
}

TEST_F(EntityClassesTest, ListReplyThatIsNotWholeWordsIsAMemoryError) {
  USBSystemClass system;
  system.init(module_, kIndex);
  // Seeds only 10 bytes, two whole words plus two stray bytes.
  device_->SetBytes(38, 6, kIndex, Bytes(kWordBytes.begin(), kWordBytes.begin() + 10));
  std::array<u32, 8> list{};
  u32 count = 0;
  // Ten bytes are not whole words, so the call fails with tErrMemory. The two complete words are
  // still decoded into the caller's list.
  EXPECT_EQ(system.getModeList(list.data(), list.size(), &count), tErrMemory);
  EXPECT_EQ(count, 10u);  // left in bytes
  EXPECT_EQ(list[0], kWords[0]);
  EXPECT_EQ(list[1], kWords[1]);
}

TEST_F(EntityClassesTest, ListLongerThanTheCallersListStopsAtItsEnd) {
  USBSystemClass system;
  system.init(module_, kIndex);
  device_->SetBytes(38, 7, kIndex, kWordBytes);
  std::unique_ptr<u32[]> list(new u32[2]());  // exactly two words: ASan sees any overrun
  u32 count = 0;
  // Twelve bytes of reply do not fit in two words, so the call fails with tErrMemory.
  EXPECT_EQ(system.getStateList(list.get(), 2, &count), tErrMemory);
  // The one 12-byte chunk does not fit, so none of it is copied.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list[0], 0u);
  EXPECT_EQ(list[1], 0u);
  // A null list or a zero capacity is refused as a parameter error, and so is a set with a null
  // list but a nonzero count.
  EXPECT_EQ(system.getStateList(nullptr, 2, &count), tErrParam);
  EXPECT_EQ(system.getStateList(list.get(), 0, &count), tErrParam);
  EXPECT_EQ(system.setModeList(nullptr, 1), tErrParam);
}

TEST_F(EntityClassesTest, EmptyListSetSendsOneEmptyChunk) {
  USBSystemClass system;
  system.init(module_, kIndex);
  device_->SetBytes(38, 6, kIndex, kWordBytes);
  const size_t before = Mark();
  // A null list with a count of 0 is accepted, unlike the null-with-count-1 case above. It clears
  // the device's stored bytes.
  EXPECT_EQ(system.setModeList(nullptr, 0), tErrNone);
  EXPECT_EQ(device_->BytesValue(38, 6, kIndex), Bytes{});
  // The single frame carries only the header and the 0x00 trailer: {38, 0x86, 0x23, 0x00}.
  EXPECT_EQ(Since(before), std::vector<Bytes>{Request({38, 6 | 0x80, kIndex | 0x20, 0x00})});
}

// ---- failures common to every method

TEST_F(EntityClassesTest, DeviceErrorIsReturnedAndLeavesTheOutputAlone) {
  PortClass port;
  port.init(module_, kIndex);
  // The device answers option 22 with the error code. The same code comes back from both the get
  // and the set.
  device_->SetError(37, 22, kIndex, static_cast<u8>(tErrRange));
  u32 limit = 77;
  EXPECT_EQ(port.getCurrentLimit(&limit), tErrRange);
  // The caller's variable keeps 77, so a failed get writes nothing.
  EXPECT_EQ(limit, 77u);
  EXPECT_EQ(port.setCurrentLimit(5), tErrRange);
}

TEST_F(EntityClassesTest, NullOutputIsRefusedWithNothingSent) {
  RailClass rail;
  rail.init(module_, kIndex);
  USBClass usb;
  usb.init(module_, kIndex);
  EthernetClass ethernet;
  ethernet.init(module_, kIndex);
  // All three forms (plain get, get with subindex, byte-string get) must reject a null output with
  // tErrParam before anything reaches the link.
  const size_t before = Mark();
  EXPECT_EQ(rail.getVoltage(nullptr), tErrParam);
  EXPECT_EQ(usb.getPortCurrent(1, nullptr), tErrParam);
  u32 count = 0;
  EXPECT_EQ(ethernet.getMACAddress(nullptr, 6, &count), tErrParam);
  RoundTrip();
  EXPECT_EQ(Since(before).size(), 1u);
}

TEST_F(EntityClassesTest, UnboundEntityIsAResourceError) {
  // Entities that were never init'd are refused with tErrResource, across plain, action, store,
  // I2C and app forms alike.
  SystemClass system;
  u32 serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), tErrResource);
  EXPECT_EQ(system.save(), tErrResource);
  StoreClass store;
  EXPECT_EQ(store.getSlotSize(0, &serial), tErrResource);
  EXPECT_EQ(store.loadSlot(0, nullptr, 0), tErrResource);
  I2CClass i2c;
  u8 byte = 0;
  EXPECT_EQ(i2c.read(0x50, 1, &byte), tErrResource);
  AppClass app;
  EXPECT_EQ(app.execute(1, &serial, 100), tErrResource);
}

TEST_F(EntityClassesTest, CopyKeepsTheBinding) {
  PortClass port;
  port.init(module_, 5);
  // Both the copy-constructed and the assigned entity must carry the module and index 5, so they
  // read the value seeded at index 5 rather than kIndex.
  PortClass copied(port);
  PortClass assigned;
  assigned = port;
  device_->SetValue(37, 20, 5, 4, 0x1234);
  for (PortClass* p : {&copied, &assigned}) {
    u32 state = 0;
    EXPECT_EQ(p->getState(&state), tErrNone);
    EXPECT_EQ(state, 0x1234u);
    EXPECT_EQ(p->getIndex(), 5);
  }
}

// ---- AppClass

TEST_F(EntityClassesTest, ExecuteTakesOnlyAReturnValueProducedAfterTheRequest) {
  AppClass app;
  app.init(module_, kIndex);
  // Execute writes its argument to class 5, option 1. SetAfterSet makes the device answer that set
  // with a class-5, option-2 frame whose last four bytes, most significant first, carry 42.
  device_->SetValue(5, 1, kIndex, 4, 0);
  device_->SetAfterSet(5, 1, kIndex, {{5, 2, kIndex, 0, 0, 0, 42}});
  // A return value of an earlier run already waits in the inbound queue.
  device_->Send(device_->Frame({5, 2, kIndex, 0, 0, 0, 7}));
  // The stale frame carrying 7 is already queued. Because replies arrive in order, once this round
  // trip is back the stale frame has reached the host before execute starts.
  RoundTrip();
  u32 result = 0;
  EXPECT_EQ(app.execute(9, &result, 1000), tErrNone);
  EXPECT_EQ(result, 42u);
  // The argument 9 must also be stored in option 1.
  EXPECT_EQ(device_->Value(5, 1, kIndex), 9u);
  // Removes the hook so later executes get no automatic return value.
  device_->SetAfterSet(5, 1, kIndex, {});
}

TEST_F(EntityClassesTest, ExecuteWaitsAsLongAsItsTimeoutSays) {
  AppClass app;
  app.init(module_, kIndex);
  device_->SetValue(5, 1, kIndex, 4, 0);
  // The return value comes well after the link's usual 1000 ms reply wait.
  std::thread late([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    device_->Send(device_->Frame({5, 2, kIndex, 0, 0, 1, 0}));
  });
  u32 result = 0;
  const tErr err = app.execute(1, &result, 5000);
  // Joined before the checks so the thread never outlives the test, whatever execute returned.
  late.join();
  EXPECT_EQ(err, tErrNone);
  EXPECT_EQ(result, 0x100u);
}

TEST_F(EntityClassesTest, ExecuteWithoutReturnValueTimesOut) {
  AppClass app;
  app.init(module_, kIndex);
  device_->SetValue(5, 1, kIndex, 4, 0);
  u32 result = 5;
  // No return-value frame arrives, so the 100 ms timeout expires and the result keeps 5.
  EXPECT_EQ(app.execute(1, &result, 100), tErrTimeout);
  EXPECT_EQ(result, 5u);
  const size_t before = Mark();
  // A null result pointer is refused before the argument is sent. The round trip then stays the
  // only request since the mark.
  EXPECT_EQ(app.execute(1, nullptr, 100), tErrParam);
  RoundTrip();
  EXPECT_EQ(Since(before).size(), 1u);
}

// ---- I2CClass

class I2CTest : public EntityClassesTest {
 protected:
  // A fresh I2C entity is bound for each test, so each test starts from its speed as read after
  // init. The device and link are still the shared ones.
  void SetUp() override {
    EntityClassesTest::SetUp();
    i2c_.init(module_, kIndex);
  }
  // Removes the canned class-8 handler so later tests do not receive these replies.
  void TearDown() override { device_->SetRawHandler(8, nullptr); }

  // The device answers every I2C request with `reply`.
  static void Answer(const Bytes& reply) {
    // The reply is captured by value, so the handler keeps its own copy after the argument's
    // vector is gone.
    device_->SetRawHandler(8, [reply](const Bytes&) { return std::vector<Bytes>{reply}; });
  }

  I2CClass i2c_;
};

TEST_F(I2CTest, ReadSendsAddressLengthAndSpeedAndCopiesTheCount) {
  ASSERT_EQ(i2c_.setSpeed(2), tErrNone);
  // Canned reply: class, index, address byte, a count of 2, a status byte of 0, then the two data
  // bytes.
  Answer({8, kIndex, 0x51, 2, 0, 0xAA, 0xBB});
  const size_t before = Mark();
  std::array<u8, 2> buffer{};
  EXPECT_EQ(i2c_.read(0x50, 2, buffer.data()), tErrNone);
  EXPECT_EQ(buffer, (std::array<u8, 2>{0xAA, 0xBB}));
  // A read at address 0x50 goes out as 0x51, with its low bit set. It is followed by the length of
  // 2 and the speed of 2 set above. The index byte carries no 0x20 here.
  EXPECT_EQ(Since(before), std::vector<Bytes>{Request({8, kIndex, 0x51, 2, 2})});
}

TEST_F(I2CTest, ReadOfMoreThan23BytesIsRefusedWithNothingSent) {
  Answer({8, kIndex, 0x51, 0, 0});
  const size_t before = Mark();
  std::array<u8, 32> buffer{};
  // Anything over 23 bytes is refused with tErrSize for both read and write. The round trip below
  // then proves neither request was sent.
  EXPECT_EQ(i2c_.read(0x50, 24, buffer.data()), tErrSize);
  EXPECT_EQ(i2c_.write(0x50, 24, buffer.data()), tErrSize);
  RoundTrip();
  EXPECT_EQ(Since(before).size(), 1u);
}

struct BadReplyCase {
  // Trace label for the bad-reply case.
  const char* name;
  // Frame the device sends back for the read.
  Bytes reply;
  // Number of bytes the read asks for, which is also the caller's buffer size.
  u8 length;
  // Error the read must return for this reply.
  tErr expected;
};

TEST_F(I2CTest, BadRepliesCopyNothing) {
  // A reply claiming a count of 200, padded with 0xEE to 28 bytes, so the count exceeds both what
  // was asked and what the frame holds.
  Bytes claims200{8, kIndex, 0x51, 200, 0};
  claims200.resize(28, 0xEE);
  // Four malformed replies give tErrPacket. A status byte with 0x80 set returns the code in its
  // low bits, here tErrRange.
  const std::vector<BadReplyCase> cases = {
      {"count of 200 in a full packet", claims200, 4, tErrPacket},
      {"count above what was asked", {8, kIndex, 0x51, 3, 0, 1, 2, 3}, 2, tErrPacket},
      {"count above what the reply holds", {8, kIndex, 0x51, 5, 0, 1, 2}, 10, tErrPacket},
      {"shorter than 5 bytes", {8, kIndex, 0x51, 0}, 2, tErrPacket},
      {"error bit", {8, kIndex, 0x51, 0, 0x80 | tErrRange}, 2, tErrRange},
  };
  for (const BadReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.reply);
    // Exactly the bytes asked for, on the heap: ASan sees any overrun.
    std::unique_ptr<u8[]> buffer(new u8[c.length]);
    // Fills the buffer with 0x5A as a sentinel. Every byte must still hold it after the read,
    // proving nothing was copied on failure.
    std::fill(buffer.get(), buffer.get() + c.length, 0x5A);
    EXPECT_EQ(i2c_.read(0x50, c.length, buffer.get()), c.expected);
    for (u8 i = 0; i < c.length; ++i) EXPECT_EQ(buffer[i], 0x5A);
  }
}

TEST_F(I2CTest, StaleReplyDoesNotAnswerTheNextRead) {
  // An unrequested reply carrying 0x11 reaches the host before the read. The round trip makes sure
  // it has arrived first.
  device_->Send(device_->Frame({8, kIndex, 0x51, 1, 0, 0x11}));
  RoundTrip();
  Answer({8, kIndex, 0x51, 1, 0, 0x22});
  u8 byte = 0;
  // The read must take 0x22 from the reply to its own request, not the stale 0x11 already waiting.
  EXPECT_EQ(i2c_.read(0x50, 1, &byte), tErrNone);
  EXPECT_EQ(byte, 0x22);
}

TEST_F(I2CTest, WriteAndPullupSendTheirPackets) {
  ASSERT_EQ(i2c_.setSpeed(1), tErrNone);
  Answer({8, kIndex, 0xA0, 0, 0});
  size_t before = Mark();
  const u8 data[] = {1, 2, 3};
  EXPECT_EQ(i2c_.write(0xA0, 3, data), tErrNone);
  // The write frame carries the address unchanged (0xA0), the length of 3, the speed of 1, then
  // the data bytes.
  EXPECT_EQ(Since(before), std::vector<Bytes>{Request({8, kIndex, 0xA0, 3, 1, 1, 2, 3})});

  // A status byte of 0x80 | tErrIO makes the write return tErrIO.
  Answer({8, kIndex, 0xA0, 0, 0x80 | tErrIO});
  EXPECT_EQ(i2c_.write(0xA0, 3, data), tErrIO);

  Answer({8, kIndex, 1, 0, 0});
  before = Mark();
  EXPECT_EQ(i2c_.setPullup(5), tErrNone);
  EXPECT_EQ(Since(before), std::vector<Bytes>{Request({8, kIndex, 1, 1})});
  // This four-byte reply lacks the status byte, and the shorter-than-5-bytes rule makes setPullup
  // fail with tErrPacket.
  Answer({8, kIndex, 1, 0});
  EXPECT_EQ(i2c_.setPullup(0), tErrPacket);
}

TEST_F(I2CTest, SpeedIsCheckedStoredAndCopied) {
  // A speed of 4 is refused, and the speed read back afterwards is still 0, the value after init.
  EXPECT_EQ(i2c_.setSpeed(4), tErrParam);
  u8 speed = 9;
  EXPECT_EQ(i2c_.getSpeed(&speed), tErrNone);
  EXPECT_EQ(speed, 0);
  EXPECT_EQ(i2c_.getSpeed(nullptr), tErrParam);
  ASSERT_EQ(i2c_.setSpeed(3), tErrNone);
  // The copy must carry the speed of 3, both in getSpeed and in the last byte of its read request.
  I2CClass copy(i2c_);
  EXPECT_EQ(copy.getSpeed(&speed), tErrNone);
  EXPECT_EQ(speed, 3);
  Answer({8, kIndex, 0x51, 0, 0});
  const size_t before = Mark();
  // A zero-length read with a null buffer is accepted and still sends a full request.
  EXPECT_EQ(copy.read(0x50, 0, nullptr), tErrNone);
  EXPECT_EQ(Since(before), std::vector<Bytes>{Request({8, kIndex, 0x51, 0, 3})});
}

// ---- PowerDeliveryClass attributes

TEST(PowerDeliveryAttributes, PackAndUnpackRoundTripOverEveryByte) {
  PowerDeliveryClass pd;
  // Unpacking every byte and packing the three fields back must reproduce the same byte. This
  // checks that the two methods are exact inverses over all 256 values and that unpack accepts any
  // byte.
  for (u32 value = 0; value < 256; ++value) {
    u8 partner = 0xFF, role = 0xFF, index = 0xFF, packed = 0;
    ASSERT_EQ(pd.unpackDataObjectAttributes(static_cast<u8>(value), &partner, &role, &index),
              tErrNone);
    ASSERT_EQ(pd.packDataObjectAttributes(&packed, partner, role, index), tErrNone);
    EXPECT_EQ(packed, value);
  }
  u8 a = 0;
  // The argument order is partner, role, index: (1, 2, 5) packs to 0xC5.
  ASSERT_EQ(pd.packDataObjectAttributes(&a, 1, 2, 5), tErrNone);
  EXPECT_EQ(a, 0xC5);
  u8 partner = 0, role = 0, index = 0;
  ASSERT_EQ(pd.unpackDataObjectAttributes(0xC5, &partner, &role, &index), tErrNone);
  EXPECT_EQ((std::array<u8, 3>{partner, role, index}), (std::array<u8, 3>{1, 2, 5}));
}

TEST(PowerDeliveryAttributes, OutOfRangeArgumentsAreRefused) {
  PowerDeliveryClass pd;
  u8 a = 0x77;
  struct Case {
    u8 partner, role, index;
  };
  // The refused values are role 0 and role 3, partner 2, and index 64. The output byte keeps 0x77
  // through all of these calls.
  for (const Case& c : {Case{0, 0, 0}, Case{0, 3, 0}, Case{2, 1, 0}, Case{0, 1, 64}}) {
    EXPECT_EQ(pd.packDataObjectAttributes(&a, c.partner, c.role, c.index), tErrParam);
  }
  EXPECT_EQ(a, 0x77);
  EXPECT_EQ(pd.packDataObjectAttributes(nullptr, 0, 1, 0), tErrParam);
  u8 out = 0;
  EXPECT_EQ(pd.unpackDataObjectAttributes(0, nullptr, &out, &out), tErrParam);
  EXPECT_EQ(pd.unpackDataObjectAttributes(0, &out, nullptr, &out), tErrParam);
  EXPECT_EQ(pd.unpackDataObjectAttributes(0, &out, &out, nullptr), tErrParam);
}

TEST_F(EntityClassesTest, PowerDataObjectArgumentChecksSendNothing) {
  PowerDeliveryClass pd;
  pd.init(module_, kIndex);
  const size_t before = Mark();
  u32 object = 0;
  u8 byte = 0;
  // The same partner, role and index limits apply inside every PowerDeliveryClass method that
  // builds an attribute byte. All of them are refused before sending, which the single round-trip
  // request below confirms.
  EXPECT_EQ(pd.getPowerDataObject(0, 3, 0, &object), tErrParam);
  EXPECT_EQ(pd.getPowerDataObject(2, 1, 0, &object), tErrParam);
  EXPECT_EQ(pd.getPowerDataObject(0, 1, 64, &object), tErrParam);
  EXPECT_EQ(pd.setPowerDataObject(0, 0, 1), tErrParam);
  EXPECT_EQ(pd.setPowerDataObject(1, 64, 1), tErrParam);
  EXPECT_EQ(pd.getNumberOfPowerDataObjects(2, 1, &byte), tErrParam);
  EXPECT_EQ(pd.getNumberOfPowerDataObjects(0, 0, &byte), tErrParam);
  EXPECT_EQ(pd.getPowerDataObjectEnabled(3, 0, &byte), tErrParam);
  EXPECT_EQ(pd.setPowerDataObjectEnabled(1, 200, 1), tErrParam);
  EXPECT_EQ(pd.resetPowerDataObjectToDefault(0, 0), tErrParam);
  EXPECT_EQ(pd.getRequestDataObject(2, &object), tErrParam);
  RoundTrip();
  EXPECT_EQ(Since(before).size(), 1u);
}

// ---- StoreClass

TEST_F(EntityClassesTest, StoreSlotsUseThisEntitysIndexAsTheStore) {
  StoreClass store;
  store.init(module_, kIndex);
  // Bytes set to i * 7 (wrapping at 256), so a shifted or reordered copy shows up as a mismatch.
  Bytes content(100);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<u8>(i * 7);
  // Slot 2 of the store numbered kIndex holds 100 bytes with a capacity of 512, so capacity and
  // size are told apart.
  device_->SetSlot(kIndex, 2, content, 512);
  u32 value = 0;
  EXPECT_EQ(store.getSlotCapacity(2, &value), tErrNone);
  EXPECT_EQ(value, 512u);
  EXPECT_EQ(store.getSlotSize(2, &value), tErrNone);
  EXPECT_EQ(value, 100u);
  std::array<u8, 200> buffer{};
  u32 count = 0;
  // The 200-byte buffer is larger than the slot, so the count must report the 100 bytes actually
  // read.
  EXPECT_EQ(store.unloadSlot(2, buffer.size(), buffer.data(), &count), tErrNone);
  ASSERT_EQ(count, 100u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), content);

  device_->SetSlot(kIndex, 3, {}, 512);
  Bytes written(60);
  for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<u8>(0xF0 - i);
  // The 60-byte write must arrive intact in the device's slot 3 of store kIndex.
  EXPECT_EQ(store.loadSlot(3, written.data(), static_cast<u16>(written.size())), tErrNone);
  EXPECT_EQ(device_->Slot(kIndex, 3), written);

  // Another store number is another store.
  StoreClass other;
  other.init(module_, kIndex + 1);
  // Store kIndex + 1 has no slot 2 seeded, so the call must fail. This shows the entity's index
  // selects the store.
  EXPECT_NE(other.getSlotSize(2, &value), tErrNone);
}

// ---- every table row

// Each row of each class's table, called once against the device: the
// request goes to the class's number, the row's option and the entity's
// index, and the value travels and decodes in the row's width and sign.
enum class Form { GET, GET_SUB, SET, SET_SUB, ACTION, BYTES_GET, BYTES_SET, LIST_GET, LIST_SET };

// Every byte has its top bit set, so any signed type decodes negative, and the bytes differ, so a
// swapped byte order fails the compare. Width 1 gives 0x81, width 2 gives 0x8182, any other width
// 0x81828384.
constexpr u32 Pattern(size_t width) {
  return width == 1 ? 0x81u : width == 2 ? 0x8182u : 0x81828384u;
}

// Runs one table row in its form, chosen at compile time by `if constexpr`. Values come from
// Pattern, and the class number from C::CLASS_NUMBER. The subindex is always 7. Byte and list
// forms reuse kWordBytes, so a byte get counts 12 and a list get counts 3. Signed gets must decode
// negative, proving sign extension.
template <typename C, typename T, Form F, typename Call>
void SweepRow(TableDevice* device, Module* module, size_t mark, const char* name, u8 option,
              Call call, std::vector<Bytes> (*since)(size_t)) {
  SCOPED_TRACE(name);
  constexpr u8 kSub = 7;
  const u8 cls = C::CLASS_NUMBER;
  C entity;
  entity.init(module, kIndex);
  const Bytes get{cls, static_cast<u8>(option | 0x40), kIndex | 0x20};
  const Bytes set{cls, static_cast<u8>(option | 0x80), kIndex | 0x20};
  if constexpr (F == Form::GET || F == Form::GET_SUB) {
    const u32 wire = Pattern(sizeof(T));
    T value{};
    if constexpr (F == Form::GET) {
      device->SetValue(cls, option, kIndex, sizeof(T), wire);
      EXPECT_EQ(call(entity, &value), tErrNone);
      EXPECT_EQ(since(mark), std::vector<Bytes>{Request(get)});
    } else {
      device->SetSubValue(cls, option, kIndex, kSub, sizeof(T), wire);
      EXPECT_EQ(call(entity, kSub, &value), tErrNone);
      EXPECT_EQ(since(mark), std::vector<Bytes>{Request(Cat(get, {kSub}))});
    }
    EXPECT_EQ(value, static_cast<T>(wire));
    if constexpr (std::is_signed_v<T>) {
      EXPECT_LT(value, 0);
    }
  } else if constexpr (F == Form::SET || F == Form::SET_SUB) {
    const u32 wire = Pattern(sizeof(T));
    if constexpr (F == Form::SET) {
      device->SetValue(cls, option, kIndex, sizeof(T), 0);
      EXPECT_EQ(call(entity, static_cast<T>(wire)), tErrNone);
      EXPECT_EQ(device->Value(cls, option, kIndex), wire);
      EXPECT_EQ(since(mark), std::vector<Bytes>{Request(Cat(set, BE(wire, sizeof(T))))});
    } else {
      device->SetSubValue(cls, option, kIndex, kSub, sizeof(T), 0);
      EXPECT_EQ(call(entity, kSub, static_cast<T>(wire)), tErrNone);
      EXPECT_EQ(device->Value(cls, option, kIndex, kSub), wire);
      EXPECT_EQ(since(mark), std::vector<Bytes>{Request(Cat(Cat(set, {kSub}), BE(wire, sizeof(T))))});
    }
  } else if constexpr (F == Form::ACTION) {
    device->SetAction(cls, option, kIndex);
    EXPECT_EQ(call(entity), tErrNone);
    EXPECT_EQ(device->Actions(cls, option, kIndex), 1u);
    EXPECT_EQ(since(mark), std::vector<Bytes>{Request(set)});
  } else if constexpr (F == Form::BYTES_GET || F == Form::LIST_GET) {
    device->SetBytes(cls, option, kIndex, kWordBytes);
    // Sixteen elements of T hold the 12 bytes either as u8 or as u32 words.
    std::array<T, 16> buffer{};
    u32 count = 0;
    EXPECT_EQ(call(entity, buffer.data(), buffer.size(), &count), tErrNone);
    EXPECT_EQ(count, kWordBytes.size() / sizeof(T));
    if constexpr (F == Form::LIST_GET) {
      EXPECT_EQ(std::vector<u32>(buffer.begin(), buffer.begin() + 3), kWords);
    } else {
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), kWordBytes);
    }
    EXPECT_EQ(since(mark), std::vector<Bytes>{Request(get)});
  } else {
    device->SetBytes(cls, option, kIndex, {});
    if constexpr (F == Form::LIST_SET) {
      EXPECT_EQ(call(entity, kWords.data(), kWords.size()), tErrNone);
    } else {
      EXPECT_EQ(call(entity, kWordBytes.data(), kWordBytes.size()), tErrNone);
    }
    EXPECT_EQ(device->BytesValue(cls, option, kIndex), kWordBytes);
    // Byte and list sets alike must go as one set frame holding the 12 bytes and then 0x00.
    EXPECT_EQ(since(mark), std::vector<Bytes>{Request(Cat(Cat(set, kWordBytes), {0x00}))});
  }
}

// Expands one table row into a SweepRow call. The lambda calls the row's method by name on the
// entity. Mark() is evaluated as an argument before SweepRow runs, so the mark precedes the
// request. Each expansion also adds to `rows`.
#define SWEEP_ROW(option, form, T, method)                                                 \
  SweepRow<C, T, Form::form>(device_.get(), module_, Mark(), #method, option,              \
                             [](C& e, auto&&... args) { return e.method(args...); }, Since); \
  ++rows;

// Each class gets its own block so that C names that class for its rows. The attribute keeps the
// alias quiet for a table with no rows.
#define SWEEP_CLASS(Name, number, TABLE) \
  {                                      \
    using C [[maybe_unused]] = Name;     \
    SCOPED_TRACE(#Name);                 \
    TABLE(SWEEP_ROW)                     \
  }

TEST_F(EntityClassesTest, EveryTableRowTravelsInItsFormAndWidth) {
  u32 rows = 0;
  // The header's class list expands SWEEP_CLASS once per class, and each class's table expands
  // SWEEP_ROW once per row.
  GV_ENTITY_CLASSES(SWEEP_CLASS)
  EXPECT_GT(rows, 400u);
}

// ---- the shared library

TEST(EntityClassExports, EveryClassAndMethodIsExported) {
  // Lists the library's defined dynamic symbols, demangled by -C, so the checks below can search
  // for readable C++ names.
  const std::string command = std::string("nm -D -C --defined-only '") + GV_LIBRARY_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string listing;
  char chunk[4096];
  // Reads the listing in 4096-byte chunks until fread returns 0. pclose must then report a zero
  // exit status.
  for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;) listing.append(chunk, got);
  ASSERT_EQ(pclose(pipe), 0);

  std::vector<std::string> expected;
  // Prefixes each name with the namespace and class to match nm's demangled form. Most method
  // entries end at "(" so any parameter list matches.
  const auto member = [&](const std::string& cls, const std::string& rest) {
    expected.push_back("Tessaron::GridVault::" + cls + "::" + rest);
  };
#define EXPORT_ROW(option, form, T, method) member(cls, #method "(");
// Per class: the default and copy constructors, destructor, copy assignment, init, vtable and
// typeinfo, followed by one entry per table row.
#define EXPORT_CLASS(Name, number, TABLE)                                     \
  {                                                                           \
    const std::string cls = #Name;                                            \
    member(cls, cls + "()");                                                  \
    member(cls, cls + "(Tessaron::GridVault::" + cls + " const&)");           \
    member(cls, "~" + cls + "()");                                            \
    member(cls, "operator=(Tessaron::GridVault::" + cls + " const&)");        \
    member(cls, "init(Tessaron::GridVault::Module*, unsigned char)");         \
    expected.push_back("vtable for Tessaron::GridVault::" + cls);             \
    expected.push_back("typeinfo for Tessaron::GridVault::" + cls);           \
    TABLE(EXPORT_ROW)                                                         \
  }
  GV_ENTITY_CLASSES(EXPORT_CLASS)
  for (const char* method : {"execute(unsigned int, unsigned int*, unsigned int)"}) {
    member("AppClass", method);
  }
  for (const char* method : {"setSpeed(", "getSpeed(", "read(", "write(", "setPullup("}) {
    member("I2CClass", method);
  }
  for (const char* method :
       {"packDataObjectAttributes(", "unpackDataObjectAttributes(", "getNumberOfPowerDataObjects(",
        "getPowerDataObject(", "setPowerDataObject(", "getPowerDataObjectEnabled(",
        "setPowerDataObjectEnabled(", "resetPowerDataObjectToDefault(", "getRequestDataObject(",
        "setRequestDataObject("}) {
    member("PowerDeliveryClass", method);
  }
  for (const char* method : {"getSlotCapacity(", "getSlotSize(", "loadSlot(", "unloadSlot("}) {
    member("StoreClass", method);
  }
  std::set<std::string> classes;
  for (const std::string& symbol : expected) {
    // Each expected name is searched as a substring of the whole listing, so a prefix such as
    // "getName(" matches any overload.
    EXPECT_NE(listing.find(symbol), std::string::npos) << "not exported: " << symbol;
  }
  // 24 × 7 + 400 is 568, so the generated list must exceed that.
  EXPECT_GT(expected.size(), 24u * 7 + 400);
}

}  // namespace
}  // namespace Tessaron::GridVault
