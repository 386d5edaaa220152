// VLX link rules shared by the transport and the actuator code: address range,
// address/flags word, USB frame layout and little-endian value packing.
// Plain C++: no Python here.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vlx {

constexpr int kDirectAddress = 0;
constexpr int kAddressMin = 0;
constexpr int kAddressMax = 16382;
constexpr int kAddressMask = 16383;
constexpr int kActuatorAddressMin = 16;
constexpr int kActuatorAddressMax = kAddressMax;
constexpr int kPriorityBitShift = 15;
constexpr int kCanHighSpeedBitShift = 14;
constexpr int kUsbFrameSize = 64;
constexpr int kUsbStartByte = 254;
constexpr int kUsbHeaderLength = 4;
constexpr int kUsbTrailerByte = 253;
constexpr int kUsbMaxPayload = kUsbFrameSize - kUsbHeaderLength - 1;
constexpr int kMaxParametersPerRequest = 9;
constexpr int kMaxFeedbackItemsPerRequest = 10;
// Width of one link address inside the CAN identifier.
constexpr int kLinkAddressBits = 14;

struct AddressFlags {
  int address;
  int priority_bit;        // raw bit: 0 is a priority frame
  int can_high_speed_bit;  // 1 asks for CAN high speed
  bool operator==(const AddressFlags& o) const {
    return address == o.address && priority_bit == o.priority_bit && can_high_speed_bit == o.can_high_speed_bit;
  }
};

// Masks the address instead of validating it: callers check first.
inline uint32_t build_address_flags(int64_t address, bool priority, bool can_high_speed) {
  uint32_t word = static_cast<uint32_t>(address & kAddressMask);
  if (!priority) word |= 1u << kPriorityBitShift;
  if (can_high_speed) word |= 1u << kCanHighSpeedBitShift;
  return word;
}

inline AddressFlags parse_address_flags(int64_t word) {
  return AddressFlags{static_cast<int>(word & kAddressMask), static_cast<int>((word >> kPriorityBitShift) & 1),
                      static_cast<int>((word >> kCanHighSpeedBitShift) & 1)};
}

inline int64_t build_link_identifier(int64_t source, int64_t destination) {
  return ((source & kAddressMask) << kLinkAddressBits) | (destination & kAddressMask);
}

inline bool is_valid_address(int64_t address) { return address >= kAddressMin && address <= kAddressMax; }

inline bool is_valid_actuator_address(int64_t address) {
  return address >= kActuatorAddressMin && address <= kActuatorAddressMax;
}

inline bool is_valid_payload_length(size_t n) { return n >= 1 && n <= static_cast<size_t>(kUsbMaxPayload); }

// One USB frame: start byte, address/flags word (little-endian), length,
// payload, trailer byte.
inline std::vector<uint8_t> build_usb_frame(uint32_t address_flags, const uint8_t* payload, size_t n) {
  std::vector<uint8_t> frame;
  frame.reserve(n + kUsbHeaderLength + 1);
  frame.push_back(static_cast<uint8_t>(kUsbStartByte));
  frame.push_back(static_cast<uint8_t>(address_flags & 0xFF));
  frame.push_back(static_cast<uint8_t>((address_flags >> 8) & 0xFF));
  frame.push_back(static_cast<uint8_t>(n));
  frame.insert(frame.end(), payload, payload + n);
  frame.push_back(static_cast<uint8_t>(kUsbTrailerByte));
  return frame;
}

// ---- little-endian values ------------------------------------------------

inline void put_u32le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t get_u32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline int32_t get_i32le(const uint8_t* p) {
  uint32_t u = get_u32le(p);
  int32_t v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

inline float get_f32le(const uint8_t* p) {
  uint32_t u = get_u32le(p);
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Rounds a double to float32 the way struct's '<f' does. Returns false when a
// finite value does not fit (struct raises OverflowError then).
inline bool f32_from_double(double x, float* out) {
  float y = static_cast<float>(x);
  if (std::isinf(y) && !std::isinf(x)) return false;
  *out = y;
  return true;
}

inline void put_f32le(uint8_t* p, float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  put_u32le(p, u);
}

}  // namespace vlx
