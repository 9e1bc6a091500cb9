#pragma once
// Our audio hardware layer: audio objects with typed properties and change listeners,
// and I/O units with render and input callbacks. It is shaped like the hardware layer
// the device engine was designed against, so the engine's reads keep their exact sizes
// and status numbers; underneath it is ALSA or a virtual device table for tests.
// The driver is chosen once per process by TVP_AUDIO_DRIVER=alsa|virtual (default alsa).
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::audio {

using ObjectId = std::uint32_t;
using Status = std::int32_t;

constexpr std::uint32_t fourcc(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// Statuses. Failures of the system underneath are its negative errno.
inline constexpr Status kNoError = 0;
inline constexpr Status kBadPropertySize = Status(fourcc("!siz"));
inline constexpr Status kUnknownProperty = Status(fourcc("who?"));
inline constexpr Status kBadObject = Status(fourcc("!obj"));
inline constexpr Status kIllegalOperation = Status(fourcc("nope"));
inline constexpr Status kUnsupportedFormat = -10868;
inline constexpr Status kInvalidProperty = -10879;
inline constexpr Status kUninitialized = -10867;
inline constexpr Status kInvalidParameter = -50;

inline constexpr ObjectId kSystemObject = 1;
inline constexpr ObjectId kUnknownObject = 0;

// Property scopes and element of the hardware layer.
inline constexpr std::uint32_t kScopeGlobal = fourcc("glob");
inline constexpr std::uint32_t kScopeInput = fourcc("inpt");
inline constexpr std::uint32_t kScopeOutput = fourcc("outp");
inline constexpr std::uint32_t kElementMain = 0;

// Property selectors.
inline constexpr std::uint32_t kDevices = fourcc("dev#");
inline constexpr std::uint32_t kDefaultInputDevice = fourcc("dIn ");
inline constexpr std::uint32_t kDefaultOutputDevice = fourcc("dOut");
inline constexpr std::uint32_t kName = fourcc("lnam");
inline constexpr std::uint32_t kDeviceUid = fourcc("uid ");
inline constexpr std::uint32_t kTransportType = fourcc("tran");
inline constexpr std::uint32_t kAggregateComposition = fourcc("acom");
inline constexpr std::uint32_t kReferenceStreamEnabled = fourcc("tapd");
inline constexpr std::uint32_t kStreamConfiguration = fourcc("slay");
inline constexpr std::uint32_t kLatency = fourcc("ltnc");
inline constexpr std::uint32_t kStreams = fourcc("stm#");
inline constexpr std::uint32_t kSafetyOffset = fourcc("saft");
inline constexpr std::uint32_t kBufferFrameSize = fourcc("fsiz");
inline constexpr std::uint32_t kNominalSampleRate = fourcc("nsrt");
inline constexpr std::uint32_t kDeviceIsAlive = fourcc("livn");
inline constexpr std::uint32_t kTransportAggregate = fourcc("grup");

struct PropertyAddress {
    std::uint32_t selector;
    std::uint32_t scope;
    std::uint32_t element;
};

// A stream configuration: a count, then that many buffers (16 bytes each).
struct AudioBuffer {
    std::uint32_t channels;
    std::uint32_t byte_size;
    void* data;
};
struct AudioBufferList {
    std::uint32_t count;
    AudioBuffer buffers[1];
};

Status get_property_data_size(ObjectId object, const PropertyAddress& address, std::uint32_t* size);
// *io_size is the room at out; on success it is the size written.
Status get_property_data(ObjectId object, const PropertyAddress& address, std::uint32_t* io_size, void* out);

// Listener callbacks run only on the layer's own notification thread. Removing a
// listener never waits for a callback already running.
using ListenerProc = Status (*)(ObjectId object, std::uint32_t count, const PropertyAddress* addresses, void* client);
Status add_property_listener(ObjectId object, const PropertyAddress& address, ListenerProc proc, void* client);
Status remove_property_listener(ObjectId object, const PropertyAddress& address, ListenerProc proc, void* client);

// Reference-counted values: text properties and aggregate compositions are read as a
// pointer to one; the reader releases it.
struct Value;
enum class ValueType : std::uint8_t { Text, Dictionary, Boolean, Number };
ValueType value_type(const Value* value);
void value_release(const Value* value);
const Value* value_retain(const Value* value);
std::size_t text_max_utf8_size(const Value* text);
// Writes the text and a NUL; false when it does not fit in capacity.
bool text_get_utf8(const Value* text, char* buffer, std::size_t capacity);
const Value* dictionary_get(const Value* dictionary, std::string_view key);  // not retained
bool boolean_value(const Value* boolean);
bool number_i32(const Value* number, std::int32_t* out);
// Each returns a value with one reference.
const Value* make_text(std::string_view utf8);
const Value* make_boolean(bool value);
const Value* make_number(std::int32_t value);
const Value* make_dictionary(std::string_view key, const Value* value);  // retains value

// ---- I/O units ----
inline constexpr std::uint32_t kUnitTypeOutput = fourcc("auou");
inline constexpr std::uint32_t kUnitSubTypeVoiceProcessingIO = fourcc("vpio");
inline constexpr std::uint32_t kUnitSubTypeHalOutput = fourcc("ahal");
inline constexpr std::uint32_t kManufacturerApple = fourcc("appl");

inline constexpr std::uint32_t kUnitScopeGlobal = 0;
inline constexpr std::uint32_t kUnitScopeInput = 1;
inline constexpr std::uint32_t kUnitScopeOutput = 2;

inline constexpr std::uint32_t kPropStreamFormat = 8;
inline constexpr std::uint32_t kPropMaximumFramesPerSlice = 14;
inline constexpr std::uint32_t kPropSetRenderCallback = 23;
inline constexpr std::uint32_t kPropCurrentDevice = 2000;
inline constexpr std::uint32_t kPropEnableIO = 2003;
inline constexpr std::uint32_t kPropSetInputCallback = 2005;
inline constexpr std::uint32_t kPropBypassVoiceProcessing = 2100;
inline constexpr std::uint32_t kPropOtherAudioDucking = 2108;

inline constexpr std::uint32_t kRenderActionOutputIsSilence = 16;
inline constexpr std::uint32_t kFormatLinearPcm = fourcc("lpcm");
inline constexpr std::uint32_t kFormatFlagSignedInteger = 4;
inline constexpr std::uint32_t kFormatFlagPacked = 8;

struct ComponentDescription {
    std::uint32_t type;
    std::uint32_t subtype;
    std::uint32_t manufacturer;
    std::uint32_t flags;
    std::uint32_t mask;
};

struct StreamFormat {  // 40 bytes
    double rate;
    std::uint32_t format_id;
    std::uint32_t format_flags;
    std::uint32_t bytes_per_packet;
    std::uint32_t frames_per_packet;
    std::uint32_t bytes_per_frame;
    std::uint32_t channels_per_frame;
    std::uint32_t bits_per_channel;
    std::uint32_t reserved;
};

struct TimeStamp {
    double sample_time;
    std::uint64_t host_time;
};

using RenderProc = Status (*)(void* context, std::uint32_t* action_flags, const TimeStamp* time, std::uint32_t bus,
                              std::uint32_t frames, AudioBufferList* data);
struct RenderCallback {  // 16 bytes
    RenderProc proc;
    void* context;
};

struct DuckingConfiguration {  // 8 bytes
    std::uint8_t advanced;
    std::uint8_t pad[3];
    std::uint32_t level;
};

struct Component;
struct Unit;

// The next component matching the description after `after` (null: the first).
Component* find_next_component(Component* after, const ComponentDescription& description);
Status instance_new(Component* component, Unit** out);
Status instance_dispose(Unit* unit);
Status unit_set_property(Unit* unit, std::uint32_t id, std::uint32_t scope, std::uint32_t element, const void* data,
                         std::uint32_t size);
Status unit_get_property(Unit* unit, std::uint32_t id, std::uint32_t scope, std::uint32_t element, void* data,
                         std::uint32_t* io_size);
Status unit_initialize(Unit* unit);
Status unit_uninitialize(Unit* unit);
// Start runs the unit's callbacks on its own I/O thread; stop returns once that
// thread has left its callbacks (or, for a callback stuck past the time-out, with
// kIllegalOperation and the thread left to finish by itself).
Status output_unit_start(Unit* unit);
Status output_unit_stop(Unit* unit);
// From inside an input callback: the captured samples of this cycle.
Status unit_render(Unit* unit, std::uint32_t* action_flags, const TimeStamp* time, std::uint32_t bus,
                   std::uint32_t frames, AudioBufferList* data);

// What the unit's I/O thread counted: device underruns (playback ran dry) and
// overruns (capture was not read in time), each recovered from.
struct UnitCounters {
    std::uint64_t cycles;
    std::uint64_t underruns;
    std::uint64_t overruns;
};
UnitCounters unit_counters(Unit* unit);

// ---- scheduling ----
// Time base of host time units: host units × numer ÷ denom = nanoseconds.
Status timebase_info(std::uint32_t* numer, std::uint32_t* denom);
// Real-time policy for the calling thread: a deadline reservation when the system
// grants one, else FIFO priority within the process's RLIMIT_RTPRIO; the negative
// errno of the last refusal otherwise.
Status set_time_constraint_policy(std::uint32_t period, std::uint32_t computation, std::uint32_t constraint,
                                  bool preemptible);

// Which driver serves this process.
enum class DriverKind : std::uint8_t { Alsa, Virtual };
DriverKind driver_kind();
// How many voice-processing units this process may hold open at once: one on a real
// platform; the virtual driver can stand for several separate machines.
std::uint32_t voice_unit_limit();

// On a machine where ALSA finds no sound card, switches this process to one virtual device,
// "Virtual sound card" (microphone and loudspeaker, 48 kHz), that hears silence, plays into
// nothing and keeps real time on a thread of its own, so calls still run; true when it did.
// A process already on the virtual driver, or with a card, is left alone.
bool use_virtual_card_if_none();

}  // namespace platform::audio
