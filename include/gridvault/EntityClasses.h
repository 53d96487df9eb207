// The device object classes, one per kind of entity a module can carry. Each
// binds one entity of a Module with init(module, index) and reads and writes
// the entity's options through named methods.
//
// Nearly every method is one EntityClass primitive with a fixed option code
// and value width. Those methods are listed in one table per class below, an
// X-macro list whose rows read
//     X(option, form, type, method)
// and which both declares the methods here and defines them in the library.
// The forms (every method returns tErr):
//   GET        method(T* value)                    typed get of the option
//   GET_SUB    method(u8 subindex, T* value)       typed get of one element
//   SET        method(T value)                     typed set of the option
//   SET_SUB    method(u8 subindex, T value)        typed set of one element
//   ACTION     method()                            a set without a value
//   BYTES_GET  method(u8* buffer, u32 bufferLength, u32* unloadedLength)
//              a byte string; *unloadedLength counts bytes
//   BYTES_SET  method(const u8* data, u32 length)
//   LIST_GET   method(u32* list, u32 listLength, u32* unloadedLength)
//              32-bit words sent least significant byte first;
//              *unloadedLength counts words; a byte count that is not a
//              multiple of 4 gives tErrMemory
//   LIST_SET   method(const u32* list, u32 listLength)
// Values travel big-endian in 1 (u8), 2 (u16) or 4 (u32, s32) bytes. A getter
// with a null output gives tErrParam before anything is sent, and writes its
// output only on success (or tErrStreamStale, for a streamed value read
// before). Failures are those of EntityClass: tErrResource for an unbound
// entity or a module without a link, the link's own errors, tErrTimeout, and
// the device's error code from an error reply.
//
// Objects are used from one thread at a time; different objects of one module
// may be used from different threads at once. A copy is bound to the same
// module, class and index (and, for I2CClass, has the same bus speed).
#ifndef GRIDVAULT_ENTITYCLASSES_H
#define GRIDVAULT_ENTITYCLASSES_H

#ifndef __cplusplus
#error "gridvault/EntityClasses.h is a C++ header"
#endif

#include "EntityClass.h"
#include "Module.h"

// ---- Declarations of one table row, by form.
#define GV_ENTITY_DECLARE(option, form, T, name) GV_ENTITY_DECLARE_##form(T, name)
#define GV_ENTITY_DECLARE_GET(T, name) tErr name(T* value);
#define GV_ENTITY_DECLARE_GET_SUB(T, name) tErr name(u8 subindex, T* value);
#define GV_ENTITY_DECLARE_SET(T, name) tErr name(T value);
#define GV_ENTITY_DECLARE_SET_SUB(T, name) tErr name(u8 subindex, T value);
#define GV_ENTITY_DECLARE_ACTION(T, name) tErr name();
#define GV_ENTITY_DECLARE_BYTES_GET(T, name) tErr name(u8* buffer, u32 bufferLength, u32* unloadedLength);
#define GV_ENTITY_DECLARE_BYTES_SET(T, name) tErr name(const u8* data, u32 length);
#define GV_ENTITY_DECLARE_LIST_GET(T, name) tErr name(u32* list, u32 listLength, u32* unloadedLength);
#define GV_ENTITY_DECLARE_LIST_SET(T, name) tErr name(const u32* list, u32 listLength);

// The members every entity class has: the constructors, the destructor, the
// copy assignment, its entity class number and init, which binds the object
// to `module` (borrowed) and `index` without device traffic.
#define GV_ENTITY_COMMON(Name, number)  \
 public:                                \
  static constexpr u8 CLASS_NUMBER = number; \
  Name();                               \
  ~Name() override;                     \
  Name(const Name& other);              \
  Name& operator=(const Name& other);   \
  void init(Module* module, u8 index);

// ---- The tables: X(option, form, type, method).

#define GV_SYSTEM_CLASS_METHODS(X)                                                  \
  X(1, GET, u8, getModule)                                                          \
  X(2, GET, u8, getRouter) X(2, SET, u8, setRouter)                                 \
  X(3, GET, u8, getHBInterval) X(3, SET, u8, setHBInterval)                         \
  X(4, GET, u8, getLED) X(4, SET, u8, setLED)                                       \
  X(6, GET, u8, getBootSlot) X(6, SET, u8, setBootSlot)                             \
  X(7, GET, u32, getVersion)                                                        \
  X(8, GET, u8, getModel)                                                           \
  X(9, GET, u32, getSerialNumber)                                                   \
  X(10, ACTION, void, save)                                                         \
  X(11, ACTION, void, reset)                                                        \
  X(12, GET, u32, getInputVoltage)                                                  \
  X(13, GET, u8, getModuleHardwareOffset)                                           \
  X(14, GET, u8, getModuleBaseAddress)                                              \
  X(15, GET, u8, getModuleSoftwareOffset) X(15, SET, u8, setModuleSoftwareOffset)   \
  X(16, GET, u8, getRouterAddressSetting)                                           \
  X(20, SET, u8, routeToMe)                                                         \
  X(21, GET, u32, getInputCurrent)                                                  \
  X(22, GET, u32, getUptime)                                                        \
  X(23, GET, s32, getMaximumTemperature)                                            \
  X(24, ACTION, void, logEvents)                                                    \
  X(25, GET, s32, getUnregulatedVoltage)                                            \
  X(26, GET, s32, getUnregulatedCurrent)                                            \
  X(27, GET, s32, getTemperature)                                                   \
  X(28, GET, s32, getMinimumTemperature)                                            \
  X(29, GET, u8, getInputPowerSource)                                               \
  X(30, GET, u8, getInputPowerBehavior) X(30, SET, u8, setInputPowerBehavior)       \
  X(31, LIST_GET, u32, getInputPowerBehaviorConfig)                                 \
  X(31, LIST_SET, u32, setInputPowerBehaviorConfig)                                 \
  X(32, BYTES_GET, u8, getName) X(32, BYTES_SET, u8, setName)                       \
  X(33, GET, u32, getPowerLimit)                                                    \
  X(34, GET, u32, getPowerLimitMax) X(34, SET, u32, setPowerLimitMax)               \
  X(35, GET, u32, getPowerLimitState)                                               \
  X(37, ACTION, void, resetDeviceToFactoryDefaults)                                 \
  X(38, GET, u8, getLinkInterface) X(38, SET, u8, setLinkInterface)                 \
  X(40, GET, u32, getHardwareVersion)                                               \
  X(41, GET, u32, getErrors)                                                        \
  X(42, GET, u8, getLEDMaxBrightness) X(42, SET, u8, setLEDMaxBrightness)           \
  X(43, GET, u32, getBuild)                                                         \
  X(45, GET, u32, getProtocolFeatures)

// execute(parameter, returnValue, msTimeout) is written out in the class.
#define GV_APP_CLASS_METHODS(X) \
  X(1, SET, u32, execute)

#define GV_MUX_CLASS_METHODS(X)                                            \
  X(1, GET, u8, getEnable) X(1, SET, u8, setEnable)                        \
  X(2, GET, u8, getChannel) X(2, SET, u8, setChannel)                      \
  X(3, GET_SUB, s32, getChannelVoltage)                                    \
  X(4, GET, s32, getConfiguration) X(4, SET, s32, setConfiguration)        \
  X(5, GET, s32, getSplitMode) X(5, SET, s32, setSplitMode)                \
  X(6, GET, u8, getDataDirection) X(6, SET, u8, setDataDirection)          \
  X(7, GET, u32, getState)

// Both transfer methods send option 7 with the store as the value.
#define GV_POINTER_CLASS_METHODS(X)                                        \
  X(1, GET, u16, getOffset) X(1, SET, u16, setOffset)                      \
  X(2, GET, u8, getMode) X(2, SET, u8, setMode)                            \
  X(3, GET, u8, getTransferStore) X(3, SET, u8, setTransferStore)          \
  X(4, GET, u8, getChar) X(4, SET, u8, setChar)                            \
  X(5, GET, u16, getShort) X(5, SET, u16, setShort)                        \
  X(6, GET, u32, getInt) X(6, SET, u32, setInt)                            \
  X(7, SET, u8, initiateTransferFromStore)                                 \
  X(7, SET, u8, initiateTransferToStore)

#define GV_RCSERVO_CLASS_METHODS(X)                                        \
  X(1, GET, u8, getEnable) X(1, SET, u8, setEnable)                        \
  X(2, GET, u8, getPosition) X(2, SET, u8, setPosition)                    \
  X(3, GET, u8, getReverse) X(3, SET, u8, setReverse)

#define GV_SIGNAL_CLASS_METHODS(X)                                         \
  X(1, GET, u8, getEnable) X(1, SET, u8, setEnable)                        \
  X(2, GET, u8, getInvert) X(2, SET, u8, setInvert)                        \
  X(3, GET, u32, getT3Time) X(3, SET, u32, setT3Time)                      \
  X(4, GET, u32, getT2Time) X(4, SET, u32, setT2Time)

#define GV_EQUALIZER_CLASS_METHODS(X)                                            \
  X(1, GET_SUB, u8, getReceiverConfig) X(1, SET_SUB, u8, setReceiverConfig)      \
  X(2, GET, u8, getTransmitterConfig) X(2, SET, u8, setTransmitterConfig)

// The enable and disable setters carry the port as their value.
#define GV_USB_CLASS_METHODS(X)                                                          \
  X(1, SET, u8, setPortEnable)                                                           \
  X(2, SET, u8, setPortDisable)                                                          \
  X(3, SET, u8, setDataEnable)                                                           \
  X(4, SET, u8, setDataDisable)                                                          \
  X(5, SET, u8, setPowerEnable)                                                          \
  X(6, SET, u8, setPowerDisable)                                                         \
  X(7, GET_SUB, s32, getPortCurrent)                                                     \
  X(8, GET_SUB, s32, getPortVoltage)                                                     \
  X(9, GET, u32, getHubMode) X(9, SET, u32, setHubMode)                                  \
  X(12, SET, u8, clearPortErrorStatus)                                                   \
  X(14, GET, u8, getUpstreamMode) X(14, SET, u8, setUpstreamMode)                        \
  X(15, GET, u8, getUpstreamState)                                                       \
  X(16, GET, u32, getEnumerationDelay) X(16, SET, u32, setEnumerationDelay)              \
  X(17, GET_SUB, u32, getPortCurrentLimit) X(17, SET_SUB, u32, setPortCurrentLimit)      \
  X(18, GET, u8, getUpstreamBoostMode) X(18, SET, u8, setUpstreamBoostMode)              \
  X(19, GET, u8, getDownstreamBoostMode) X(19, SET, u8, setDownstreamBoostMode)          \
  X(20, GET_SUB, u32, getPortMode) X(20, SET_SUB, u32, setPortMode)                      \
  X(21, SET, u8, setHiSpeedDataEnable)                                                   \
  X(22, SET, u8, setHiSpeedDataDisable)                                                  \
  X(23, SET, u8, setSuperSpeedDataEnable)                                                \
  X(24, SET, u8, setSuperSpeedDataDisable)                                               \
  X(25, GET_SUB, u8, getDownstreamDataSpeed)                                             \
  X(26, GET_SUB, u8, getConnectMode) X(26, SET_SUB, u8, setConnectMode)                  \
  X(27, GET_SUB, u8, getCC1Enable) X(27, SET_SUB, u8, setCC1Enable)                      \
  X(28, GET_SUB, u8, getCC2Enable) X(28, SET_SUB, u8, setCC2Enable)                      \
  X(29, GET_SUB, u8, getSBUEnable) X(29, SET_SUB, u8, setSBUEnable)                      \
  X(30, GET_SUB, s32, getCC1Current)                                                     \
  X(31, GET_SUB, s32, getCC2Current)                                                     \
  X(32, GET_SUB, s32, getCC1Voltage)                                                     \
  X(33, GET_SUB, s32, getCC2Voltage)                                                     \
  X(34, GET_SUB, u32, getPortState)                                                      \
  X(35, GET_SUB, u32, getPortError)                                                      \
  X(36, GET_SUB, u8, getCableFlip) X(36, SET_SUB, u8, setCableFlip)                      \
  X(37, GET_SUB, u32, getAltModeConfig) X(37, SET_SUB, u32, setAltModeConfig)            \
  X(38, GET_SUB, s32, getSBU1Voltage)                                                    \
  X(39, GET_SUB, s32, getSBU2Voltage)

#define GV_ANALOG_CLASS_METHODS(X)                                                                 \
  X(1, GET, u8, getConfiguration) X(1, SET, u8, setConfiguration)                                  \
  X(2, GET, u16, getValue) X(2, SET, u16, setValue)                                                \
  X(3, GET, s32, getVoltage) X(3, SET, s32, setVoltage)                                            \
  X(4, GET, u32, getBulkCaptureSampleRate) X(4, SET, u32, setBulkCaptureSampleRate)                \
  X(5, GET, u32, getBulkCaptureNumberOfSamples) X(5, SET, u32, setBulkCaptureNumberOfSamples)      \
  X(6, ACTION, void, initiateBulkCapture)                                                          \
  X(7, GET, u8, getBulkCaptureState)                                                               \
  X(8, GET, u8, getRange) X(8, SET, u8, setRange)                                                  \
  X(9, GET, u8, getEnable) X(9, SET, u8, setEnable)

#define GV_DIGITAL_CLASS_METHODS(X)                                        \
  X(1, GET, u8, getConfiguration) X(1, SET, u8, setConfiguration)          \
  X(2, GET, u8, getState) X(2, SET, u8, setState)                          \
  X(3, GET, u32, getStateAll) X(3, SET, u32, setStateAll)                  \
  X(5, GET, u8, getValue) X(5, SET, u8, setValue)                          \
  X(6, GET, u8, getLinkChannel) X(6, SET, u8, setLinkChannel)

#define GV_RAIL_CLASS_METHODS(X)                                                         \
  X(1, GET, s32, getVoltage)                                                             \
  X(2, GET, s32, getCurrent)                                                             \
  X(3, GET, s32, getCurrentLimit) X(3, SET, s32, setCurrentLimit)                        \
  X(4, GET, s32, getTemperature)                                                         \
  X(5, GET, u8, getEnable) X(5, SET, u8, setEnable)                                      \
  X(7, GET, u8, getKelvinSensingEnable) X(7, SET, u8, setKelvinSensingEnable)            \
  X(8, GET, u8, getKelvinSensingState)                                                   \
  X(9, GET, u8, getOperationalMode) X(9, SET, u8, setOperationalMode)                    \
  X(10, GET, u32, getOperationalState)                                                   \
  X(11, GET, s32, getVoltageSetpoint) X(11, SET, s32, setVoltageSetpoint)                \
  X(12, GET, s32, getCurrentSetpoint) X(12, SET, s32, setCurrentSetpoint)                \
  X(13, GET, s32, getVoltageMinLimit) X(13, SET, s32, setVoltageMinLimit)                \
  X(14, GET, s32, getVoltageMaxLimit) X(14, SET, s32, setVoltageMaxLimit)                \
  X(15, GET, s32, getPower)                                                              \
  X(16, GET, s32, getPowerSetpoint) X(16, SET, s32, setPowerSetpoint)                    \
  X(17, GET, s32, getPowerLimit) X(17, SET, s32, setPowerLimit)                          \
  X(18, GET, s32, getResistance)                                                         \
  X(19, GET, s32, getResistanceSetpoint) X(19, SET, s32, setResistanceSetpoint)          \
  X(20, ACTION, void, clearFaults)

#define GV_TEMPERATURE_CLASS_METHODS(X) \
  X(1, GET, s32, getValue)              \
  X(2, GET, s32, getValueMin)           \
  X(3, GET, s32, getValueMax)

#define GV_RELAY_CLASS_METHODS(X)                     \
  X(1, GET, u8, getEnable) X(1, SET, u8, setEnable)   \
  X(2, GET, s32, getVoltage)

#define GV_UART_CLASS_METHODS(X)                                           \
  X(1, GET, u8, getEnable) X(1, SET, u8, setEnable)                        \
  X(2, GET, u32, getBaudRate) X(2, SET, u32, setBaudRate)                  \
  X(3, GET, u8, getProtocol) X(3, SET, u8, setProtocol)                    \
  X(4, GET, u8, getLinkChannel) X(4, SET, u8, setLinkChannel)              \
  X(5, GET, u8, getStopBits) X(5, SET, u8, setStopBits)                    \
  X(6, GET, u8, getParity) X(6, SET, u8, setParity)                        \
  X(7, GET, u8, getDataBits) X(7, SET, u8, setDataBits)                    \
  X(8, GET, u8, getFlowControl) X(8, SET, u8, setFlowControl)              \
  X(9, GET, u32, getCapableProtocols)                                      \
  X(10, GET, u32, getAvailableProtocols)

// The power-data-object methods with attribute checks are written out in the
// class; `request` carries the request as its value.
#define GV_POWER_DELIVERY_CLASS_METHODS(X)                                                     \
  X(2, LIST_GET, u32, getPowerDataObjectList)                                                  \
  X(4, GET_SUB, u8, getPowerDataObjectEnabledList)                                             \
  X(7, GET, u8, getConnectionState)                                                            \
  X(8, GET, u32, getLinkState)                                                                 \
  X(9, LIST_GET, u32, getAttachTimeElapsed)                                                    \
  X(16, GET, u8, getCableVoltageMax)                                                           \
  X(17, GET, u8, getCableCurrentMax)                                                           \
  X(18, GET, u8, getCableSpeedMax)                                                             \
  X(19, GET, u8, getCableType)                                                                 \
  X(20, GET, u8, getCableOrientation)                                                          \
  X(21, GET, u8, getPowerRoleCapabilities)                                                     \
  X(22, GET, u8, getPowerRole) X(22, SET, u8, setPowerRole)                                    \
  X(23, GET, u8, getPowerRolePreferred) X(23, SET, u8, setPowerRolePreferred)                  \
  X(24, GET, u8, getPeakCurrentConfiguration) X(24, SET, u8, setPeakCurrentConfiguration)      \
  X(25, GET, u8, getFastRoleSwapCurrent) X(25, SET, u8, setFastRoleSwapCurrent)                \
  X(26, GET, u8, getDataRoleCapabilities)                                                      \
  X(41, GET, u32, getOverride) X(41, SET, u32, setOverride)                                    \
  X(42, SET, u8, request)                                                                      \
  X(43, GET, u32, requestStatus)                                                               \
  X(44, GET_SUB, u8, getFlagMode) X(44, SET_SUB, u8, setFlagMode)                              \
  X(49, GET, u8, getProtocolRevisionMax) X(49, SET, u8, setProtocolRevisionMax)

#define GV_PORT_CLASS_METHODS(X)                                                                   \
  X(1, GET, s32, getVbusVoltage)                                                                   \
  X(2, GET, s32, getVbusCurrent)                                                                   \
  X(3, GET, s32, getVconnVoltage)                                                                  \
  X(4, GET, s32, getVconnCurrent)                                                                  \
  X(5, GET, u8, getEnabled) X(5, SET, u8, setEnabled)                                              \
  X(6, GET, u8, getPowerEnabled) X(6, SET, u8, setPowerEnabled)                                    \
  X(7, GET, u8, getDataEnabled) X(7, SET, u8, setDataEnabled)                                      \
  X(8, GET, u8, getDataHSEnabled) X(8, SET, u8, setDataHSEnabled)                                  \
  X(9, GET, u8, getDataHS1Enabled) X(9, SET, u8, setDataHS1Enabled)                                \
  X(10, GET, u8, getDataHS2Enabled) X(10, SET, u8, setDataHS2Enabled)                              \
  X(11, GET, u8, getDataSSEnabled) X(11, SET, u8, setDataSSEnabled)                                \
  X(12, GET, u8, getDataSS1Enabled) X(12, SET, u8, setDataSS1Enabled)                              \
  X(13, GET, u8, getDataSS2Enabled) X(13, SET, u8, setDataSS2Enabled)                              \
  X(14, GET, u8, getCCEnabled) X(14, SET, u8, setCCEnabled)                                        \
  X(15, GET, u8, getCC1Enabled) X(15, SET, u8, setCC1Enabled)                                      \
  X(16, GET, u8, getCC2Enabled) X(16, SET, u8, setCC2Enabled)                                      \
  X(17, GET, u8, getVconnEnabled) X(17, SET, u8, setVconnEnabled)                                  \
  X(18, GET, u8, getVconn1Enabled) X(18, SET, u8, setVconn1Enabled)                                \
  X(19, GET, u8, getVconn2Enabled) X(19, SET, u8, setVconn2Enabled)                                \
  X(20, GET, u32, getState)                                                                        \
  X(21, GET, u32, getErrors)                                                                       \
  X(22, GET, u32, getCurrentLimit) X(22, SET, u32, setCurrentLimit)                                \
  X(23, GET, u8, getCurrentLimitMode) X(23, SET, u8, setCurrentLimitMode)                          \
  X(24, GET, u32, getPowerLimit) X(24, SET, u32, setPowerLimit)                                    \
  X(25, GET, u8, getPowerLimitMode) X(25, SET, u8, setPowerLimitMode)                              \
  X(26, GET, u32, getAvailablePower)                                                               \
  X(27, BYTES_GET, u8, getName) X(27, BYTES_SET, u8, setName)                                      \
  X(28, GET, u8, getCCCurrentLimit) X(28, SET, u8, setCCCurrentLimit)                              \
  X(30, GET, u8, getPowerMode) X(30, SET, u8, setPowerMode)                                        \
  X(31, GET, u8, getDataRole)                                                                      \
  X(32, GET, u8, getDataSpeed)                                                                     \
  X(33, GET, u32, getMode) X(33, SET, u32, setMode)                                                \
  X(34, GET, u32, getVoltageSetpoint) X(34, SET, u32, setVoltageSetpoint)                          \
  X(35, GET, s32, getAllocatedPower)                                                               \
  X(36, GET, u8, getDataHSRoutingBehavior) X(36, SET, u8, setDataHSRoutingBehavior)                \
  X(37, GET, u8, getDataSSRoutingBehavior) X(37, SET, u8, setDataSSRoutingBehavior)                \
  X(38, GET, s32, getVbusAccumulatedPower) X(38, SET, s32, setVbusAccumulatedPower)                \
  X(39, ACTION, void, resetVbusAccumulatedPower)                                                   \
  X(40, GET, s32, getVconnAccumulatedPower) X(40, SET, s32, setVconnAccumulatedPower)              \
  X(41, ACTION, void, resetVconnAccumulatedPower)                                                  \
  X(42, GET, u8, getHSBoost) X(42, SET, u8, setHSBoost)                                            \
  X(45, GET, u16, getCC1State)                                                                     \
  X(46, GET, u16, getCC2State)                                                                     \
  X(47, GET, s32, getCC1Voltage)                                                                   \
  X(48, GET, s32, getCC1Current)                                                                   \
  X(49, GET, s32, getCC2Voltage)                                                                   \
  X(50, GET, s32, getCC2Current)                                                                   \
  X(51, GET, s32, getSBU1Voltage)                                                                  \
  X(52, GET, s32, getSBU2Voltage)                                                                  \
  X(53, GET, s32, getCC1AccumulatedPower) X(53, SET, s32, setCC1AccumulatedPower)                  \
  X(54, GET, s32, getCC2AccumulatedPower) X(54, SET, s32, setCC2AccumulatedPower)                  \
  X(55, GET, u8, getDataSBURoutingBehavior) X(55, SET, u8, setDataSBURoutingBehavior)              \
  X(56, GET, u8, getHSDataProtocol) X(56, SET, u8, setHSDataProtocol)                              \
  X(57, GET, u8, getSSDataProtocol) X(57, SET, u8, setSSDataProtocol)                              \
  X(58, GET, u8, getSBUDataProtocol) X(58, SET, u8, setSBUDataProtocol)

#define GV_USB_SYSTEM_CLASS_METHODS(X)                                                           \
  X(2, GET, u8, getUpstream) X(2, SET, u8, setUpstream)                                          \
  X(3, GET, u32, getEnumerationDelay) X(3, SET, u32, setEnumerationDelay)                        \
  X(4, GET, u32, getDataRoleList)                                                                \
  X(5, GET, u32, getEnabledList) X(5, SET, u32, setEnabledList)                                  \
  X(6, LIST_GET, u32, getModeList) X(6, LIST_SET, u32, setModeList)                              \
  X(7, LIST_GET, u32, getStateList)                                                              \
  X(8, GET, u8, getPowerBehavior) X(8, SET, u8, setPowerBehavior)                                \
  X(9, LIST_GET, u32, getPowerBehaviorConfig) X(9, LIST_SET, u32, setPowerBehaviorConfig)        \
  X(10, GET, u8, getDataRoleBehavior) X(10, SET, u8, setDataRoleBehavior)                        \
  X(11, LIST_GET, u32, getDataRoleBehaviorConfig) X(11, LIST_SET, u32, setDataRoleBehaviorConfig) \
  X(12, GET, u8, getSelectorMode) X(12, SET, u8, setSelectorMode)                                \
  X(14, GET, u32, getOverride) X(14, SET, u32, setOverride)                                      \
  X(15, GET, u8, getUpstreamHS) X(15, SET, u8, setUpstreamHS)                                    \
  X(16, GET, u8, getUpstreamSS) X(16, SET, u8, setUpstreamSS)                                    \
  X(17, GET, u32, getDataHSMaxDatarate) X(17, SET, u32, setDataHSMaxDatarate)                    \
  X(18, GET, u32, getDataSSMaxDatarate) X(18, SET, u32, setDataSSMaxDatarate)

#define GV_ETHERNET_CLASS_METHODS(X)                                                                     \
  X(1, GET, u8, getEnabled) X(1, SET, u8, setEnabled)                                                    \
  X(2, GET, u8, getNetworkConfiguration) X(2, SET, u8, setNetworkConfiguration)                          \
  X(3, BYTES_GET, u8, getStaticIPv4Address) X(3, BYTES_SET, u8, setStaticIPv4Address)                    \
  X(4, BYTES_GET, u8, getStaticIPv4Netmask) X(4, BYTES_SET, u8, setStaticIPv4Netmask)                    \
  X(5, BYTES_GET, u8, getStaticIPv4Gateway) X(5, BYTES_SET, u8, setStaticIPv4Gateway)                    \
  X(6, BYTES_GET, u8, getIPv4Address)                                                                    \
  X(7, BYTES_GET, u8, getIPv4Netmask)                                                                    \
  X(8, BYTES_GET, u8, getIPv4Gateway)                                                                    \
  X(9, BYTES_GET, u8, getStaticIPv4DNSAddress) X(9, BYTES_SET, u8, setStaticIPv4DNSAddress)              \
  X(10, BYTES_GET, u8, getIPv4DNSAddress)                                                                \
  X(11, BYTES_GET, u8, getHostname) X(11, BYTES_SET, u8, setHostname)                                    \
  X(12, BYTES_GET, u8, getMACAddress)                                                                    \
  X(13, GET_SUB, u16, getInterfacePort) X(13, SET_SUB, u16, setInterfacePort)

#define GV_POE_CLASS_METHODS(X)                                                                   \
  X(1, GET, u8, getPowerMode) X(1, SET, u8, setPowerMode)                                         \
  X(2, GET, u8, getPowerState)                                                                    \
  X(3, GET_SUB, u8, getPairEnabled) X(3, SET_SUB, u8, setPairEnabled)                             \
  X(4, GET_SUB, u8, getPairSourcingClass) X(4, SET_SUB, u8, setPairSourcingClass)                 \
  X(5, GET_SUB, u8, getPairRequestedClass)                                                        \
  X(6, GET_SUB, u8, getPairDiscoveredClass)                                                       \
  X(7, GET_SUB, u8, getPairDetectionStatus)                                                       \
  X(8, GET_SUB, s32, getPairVoltage)                                                              \
  X(9, GET_SUB, s32, getPairCurrent)                                                              \
  X(10, GET_SUB, s32, getPairPower)                                                               \
  X(11, GET, s32, getTotalPower)                                                                  \
  X(12, GET_SUB, s32, getPairAccumulatedPower) X(12, SET_SUB, s32, setPairAccumulatedPower)       \
  X(13, GET, s32, getTotalAccumulatedPower) X(13, SET, s32, setTotalAccumulatedPower)             \
  X(14, GET_SUB, s32, getPairResistance)                                                          \
  X(15, GET_SUB, s32, getPairCapacitance)

#define GV_HDBASET_CLASS_METHODS(X)                   \
  X(1, BYTES_GET, u8, getSerialNumber)                \
  X(2, GET, u32, getFirmwareVersion)                  \
  X(3, GET, u32, getState)                            \
  X(4, GET, u32, getCableLength)                      \
  X(5, GET, s32, getMSEA)                             \
  X(6, GET, s32, getMSEB)                             \
  X(7, GET, u32, getRetransmissionRate)               \
  X(8, GET, u32, getLinkUtilization)                  \
  X(9, GET, u8, getEncodingState)                     \
  X(10, BYTES_GET, u8, getUSB2DeviceTree)             \
  X(11, BYTES_GET, u8, getUSB3DeviceTree)             \
  X(12, GET, u8, getLinkRole) X(12, SET, u8, setLinkRole)

// The slot transfers are written out in the class; enable and disable carry
// the slot as their value.
#define GV_STORE_CLASS_METHODS(X)                                            \
  X(1, SET, u8, slotEnable)                                                  \
  X(2, SET, u8, slotDisable)                                                 \
  X(3, GET_SUB, u8, getSlotState)                                            \
  X(7, GET_SUB, u8, getSlotLocked) X(7, SET_SUB, u8, setSlotLocked)

#define GV_TIMER_CLASS_METHODS(X)                                            \
  X(1, GET, u32, getExpiration) X(1, SET, u32, setExpiration)                \
  X(2, GET, u8, getMode) X(2, SET, u8, setMode)

#define GV_CLOCK_CLASS_METHODS(X)                                            \
  X(1, GET, u16, getYear) X(1, SET, u16, setYear)                            \
  X(2, GET, u8, getMonth) X(2, SET, u8, setMonth)                            \
  X(3, GET, u8, getDay) X(3, SET, u8, setDay)                                \
  X(4, GET, u8, getHour) X(4, SET, u8, setHour)                              \
  X(5, GET, u8, getMinute) X(5, SET, u8, setMinute)                          \
  X(6, GET, u8, getSecond) X(6, SET, u8, setSecond)

// I2CClass has no table: its transfers are packets of its own.
#define GV_I2C_CLASS_METHODS(X)

// Every entity class: X(class, entity class number, table).
#define GV_ENTITY_CLASSES(X)                                      \
  X(SystemClass, 3, GV_SYSTEM_CLASS_METHODS)                      \
  X(AppClass, 5, GV_APP_CLASS_METHODS)                            \
  X(MuxClass, 6, GV_MUX_CLASS_METHODS)                            \
  X(PointerClass, 7, GV_POINTER_CLASS_METHODS)                    \
  X(I2CClass, 8, GV_I2C_CLASS_METHODS)                            \
  X(RCServoClass, 13, GV_RCSERVO_CLASS_METHODS)                   \
  X(SignalClass, 14, GV_SIGNAL_CLASS_METHODS)                     \
  X(EqualizerClass, 15, GV_EQUALIZER_CLASS_METHODS)               \
  X(USBClass, 18, GV_USB_CLASS_METHODS)                           \
  X(AnalogClass, 30, GV_ANALOG_CLASS_METHODS)                     \
  X(DigitalClass, 31, GV_DIGITAL_CLASS_METHODS)                   \
  X(RailClass, 32, GV_RAIL_CLASS_METHODS)                         \
  X(TemperatureClass, 33, GV_TEMPERATURE_CLASS_METHODS)           \
  X(RelayClass, 34, GV_RELAY_CLASS_METHODS)                       \
  X(UARTClass, 35, GV_UART_CLASS_METHODS)                         \
  X(PowerDeliveryClass, 36, GV_POWER_DELIVERY_CLASS_METHODS)      \
  X(PortClass, 37, GV_PORT_CLASS_METHODS)                         \
  X(USBSystemClass, 38, GV_USB_SYSTEM_CLASS_METHODS)              \
  X(EthernetClass, 39, GV_ETHERNET_CLASS_METHODS)                 \
  X(PoEClass, 40, GV_POE_CLASS_METHODS)                           \
  X(HDBaseTClass, 41, GV_HDBASET_CLASS_METHODS)                   \
  X(StoreClass, 77, GV_STORE_CLASS_METHODS)                       \
  X(TimerClass, 79, GV_TIMER_CLASS_METHODS)                       \
  X(ClockClass, 83, GV_CLOCK_CLASS_METHODS)

namespace Tessaron::GridVault {

class GV_API SystemClass : public EntityClass {
  GV_ENTITY_COMMON(SystemClass, 3)
  GV_SYSTEM_CLASS_METHODS(GV_ENTITY_DECLARE)
};

class GV_API AppClass : public EntityClass {
  GV_ENTITY_COMMON(AppClass, 5)
  GV_APP_CLASS_METHODS(GV_ENTITY_DECLARE)
  // Runs the application with `parameter` and waits up to `msTimeout`
  // milliseconds (0: the link's reply wait of 1000 ms) for its 32-bit return
  // value into *returnValue. A return value queued before the request is
  // dropped first, so only one produced by this run is taken. tErrParam for a
  // null returnValue (nothing sent); tErrTimeout when no value came.
  tErr execute(u32 parameter, u32* returnValue, u32 msTimeout);
};

class GV_API MuxClass : public EntityClass {
  GV_ENTITY_COMMON(MuxClass, 6)
  GV_MUX_CLASS_METHODS(GV_ENTITY_DECLARE)
};

class GV_API PointerClass : public EntityClass {
  GV_ENTITY_COMMON(PointerClass, 7)
  GV_POINTER_CLASS_METHODS(GV_ENTITY_DECLARE)
};

// An I2C bus master of the module. Transfers are packets of their own
// ([8, index, ...]); the bus speed lives in the object and travels in every
// transfer. A transfer carries at most 23 data bytes.
class GV_API I2CClass : public EntityClass {
  GV_ENTITY_COMMON(I2CClass, 8)
  // Stores the bus speed code (0 to 3); tErrParam above 3. No device traffic.
  tErr setSpeed(u8 speed);
  // The stored bus speed code; tErrParam for null.
  tErr getSpeed(u8* speed);
  // Reads `length` bytes from the bus device at `address` (its 8-bit address
  // with the read bit clear) into `buffer`. tErrSize above 23 (nothing sent);
  // tErrPacket for a reply shorter than 5 bytes or whose count exceeds
  // `length` or the bytes it holds (nothing copied); the device's code for an
  // error reply.
  tErr read(u8 address, u8 length, u8* buffer);
  // Writes `length` bytes of `data` to the bus device at `address`. tErrSize
  // above 23 (nothing sent); tErrPacket for a short reply; the device's code
  // for an error reply.
  tErr write(u8 address, u8 length, const u8* data);
  // Switches the bus pull-ups. tErrPacket for a short reply; the device's
  // code for an error reply.
  tErr setPullup(u8 enable);

 private:
  // Drops stale replies that begin with `match`, sends the I2C command with
  // `request` and takes the reply that begins with `match` into `reply`
  // (TPACKET_MAX_DATA bytes of room) and *replyLength.
  tErr exchange(const u8* match, u8 matchLength, const u8* request, u8 requestLength, u8* reply,
                u8* replyLength);

  u8 speed_ = 0;
};

class GV_API RCServoClass : public EntityClass {
  GV_ENTITY_COMMON(RCServoClass, 13)
  GV_RCSERVO_CLASS_METHODS(GV_ENTITY_DECLARE)
};

class GV_API SignalClass : public EntityClass {
  GV_ENTITY_COMMON(SignalClass, 14)
  GV_SIGNAL_CLASS_METHODS(GV_ENTITY_DECLARE)
};

class GV_API EqualizerClass : public EntityClass {
  GV_ENTITY_COMMON(EqualizerClass, 15)
  GV_EQUALIZER_CLASS_METHODS(GV_ENTITY_DECLARE)
};

class GV_API USBClass : public EntityClass {
  GV_ENTITY_COMMON(USBClass, 18)
  GV_USB_CLASS_METHODS(GV_ENTITY_DECLARE)
};

class GV_API AnalogClass : public EntityClass {
  GV_ENTITY_COMMON(AnalogClass, 30)
  GV_ANALOG_CLASS_METHODS(GV_ENTITY_DECLARE)
};

class GV_API DigitalClass : public EntityClass {
  GV_ENTITY_COMMON(DigitalClass, 31)
  GV_DIGITAL_CLASS_METHODS(GV_ENTITY_DECLARE)
};

class GV_API RailClass : public EntityClass {
  GV_ENTITY_COMMON(RailClass, 32)
  GV_RAIL_CLASS_METHODS(GV_ENTITY_DECLARE)
};

class GV_API TemperatureClass : public EntityClass {
  GV_ENTITY_COMMON(TemperatureClass, 33)
  GV_TEMPERATURE_CLASS_METHODS(GV_ENTITY_DECLARE)
};

class GV_API RelayClass : public EntityClass {
  GV_ENTITY_COMMON(RelayClass, 34)
  GV_RELAY_CLASS_METHODS(GV_ENTITY_DECLARE)
};

class GV_API UARTClass : public EntityClass {
  GV_ENTITY_COMMON(UARTClass, 35)
  GV_UART_CLASS_METHODS(GV_ENTITY_DECLARE)
};

// Power data objects are addressed by an attribute byte: bit 7 = power role
// - 1 (role 1 or 2), bit 6 = partner (0 or 1), bits 0 to 5 = object index (0
// to 63). Every method that takes a partner, role or index checks it first
// and gives tErrParam, with nothing sent, when it is out of range.
class GV_API PowerDeliveryClass : public EntityClass {
  GV_ENTITY_COMMON(PowerDeliveryClass, 36)
  GV_POWER_DELIVERY_CLASS_METHODS(GV_ENTITY_DECLARE)
  // Builds the attribute byte; no device traffic.
  tErr packDataObjectAttributes(u8* attributes, u8 partner, u8 powerRole, u8 objectIndex);
  // Splits an attribute byte (any byte is valid); tErrParam for a null
  // output. No device traffic.
  tErr unpackDataObjectAttributes(u8 attributes, u8* partner, u8* powerRole, u8* objectIndex);
  tErr getNumberOfPowerDataObjects(u8 partner, u8 powerRole, u8* count);
  tErr getPowerDataObject(u8 partner, u8 powerRole, u8 objectIndex, u32* object);
  // Sets one of this port's own (partner 0) objects.
  tErr setPowerDataObject(u8 powerRole, u8 objectIndex, u32 object);
  tErr getPowerDataObjectEnabled(u8 powerRole, u8 objectIndex, u8* enabled);
  tErr setPowerDataObjectEnabled(u8 powerRole, u8 objectIndex, u8 enable);
  tErr resetPowerDataObjectToDefault(u8 powerRole, u8 objectIndex);
  tErr getRequestDataObject(u8 partner, u32* object);
  tErr setRequestDataObject(u32 object);
};

class GV_API PortClass : public EntityClass {
  GV_ENTITY_COMMON(PortClass, 37)
  GV_PORT_CLASS_METHODS(GV_ENTITY_DECLARE)
};

class GV_API USBSystemClass : public EntityClass {
  GV_ENTITY_COMMON(USBSystemClass, 38)
  GV_USB_SYSTEM_CLASS_METHODS(GV_ENTITY_DECLARE)
};

class GV_API EthernetClass : public EntityClass {
  GV_ENTITY_COMMON(EthernetClass, 39)
  GV_ETHERNET_CLASS_METHODS(GV_ENTITY_DECLARE)
};

class GV_API PoEClass : public EntityClass {
  GV_ENTITY_COMMON(PoEClass, 40)
  GV_POE_CLASS_METHODS(GV_ENTITY_DECLARE)
};

class GV_API HDBaseTClass : public EntityClass {
  GV_ENTITY_COMMON(HDBaseTClass, 41)
  GV_HDBASET_CLASS_METHODS(GV_ENTITY_DECLARE)
};

// A store of the module, whose index is the store number. Slot transfers use
// the link's store-slot operations; tErrResource for an unbound entity or a
// module without a link.
class GV_API StoreClass : public EntityClass {
  GV_ENTITY_COMMON(StoreClass, 77)
  GV_STORE_CLASS_METHODS(GV_ENTITY_DECLARE)
  tErr getSlotCapacity(u8 slot, u32* capacity);
  tErr getSlotSize(u8 slot, u32* size);
  // Writes `length` bytes into the slot; tErrMedia when it cannot be opened.
  tErr loadSlot(u8 slot, const u8* data, u16 length);
  // Reads the slot into `buffer`; *unloadedLength receives the bytes copied;
  // tErrOverrun when the slot holds more than `bufferLength`.
  tErr unloadSlot(u8 slot, u32 bufferLength, u8* buffer, u32* unloadedLength);
};

class GV_API TimerClass : public EntityClass {
  GV_ENTITY_COMMON(TimerClass, 79)
  GV_TIMER_CLASS_METHODS(GV_ENTITY_DECLARE)
};

class GV_API ClockClass : public EntityClass {
  GV_ENTITY_COMMON(ClockClass, 83)
  GV_CLOCK_CLASS_METHODS(GV_ENTITY_DECLARE)
};

}  // namespace Tessaron::GridVault

#endif
