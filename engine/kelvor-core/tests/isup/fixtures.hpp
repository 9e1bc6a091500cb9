#pragma once
// ISUP messages typed in from the field layouts of ITU-T Q.763: the message
// type, the mandatory fixed part, the pointers, the mandatory variable
// parameter and the optional parameters with their end octet.

#include <cstdint>
#include <vector>

namespace kelvor::isup::fixtures {

using Bytes = std::vector<std::uint8_t>;

// IAM (Q.763 table 32).
inline const Bytes kIam = {
    0x01,              // message type: initial address
    0x00,              // nature of connection indicators
    0x60, 0x01,        // forward call indicators
    0x0A,              // calling party's category: ordinary subscriber
    0x00,              // transmission medium requirement: speech
    0x02,              // pointer to the called party number
    0x09,              // pointer to the optional part
    // Called party number: national (3), even, INN not allowed, ISDN plan, 2125551234.
    0x07, 0x03, 0x90, 0x12, 0x52, 0x55, 0x21, 0x43,
    // Calling party number: international (4), even, ISDN plan, presentation allowed,
    // network provided, 442071234567.
    0x0A, 0x08, 0x04, 0x13, 0x44, 0x02, 0x17, 0x32, 0x54, 0x76,
    // Original called number: national, odd, presentation restricted, 123.
    0x28, 0x04, 0x83, 0x14, 0x21, 0x03,
    // Redirecting number: national, even, 5551.
    0x0B, 0x04, 0x03, 0x10, 0x55, 0x15,
    // Redirection information: diverted, original reason user busy; counter 1,
    // reason no reply.
    0x13, 0x02, 0x13, 0x21,
    // Generic number: additional calling party number, national, presentation
    // restricted, user provided verified and passed, 0207.
    0xC0, 0x05, 0x06, 0x03, 0x15, 0x20, 0x70,
    0x00,  // end of optional parameters
};

// ACM (Q.763 table 22): backward call indicators charge, subscriber free,
// ordinary subscriber; ISDN user part all the way, ISDN access.
inline const Bytes kAcm = {
    0x06,        // message type: address complete
    0x16, 0x14,  // backward call indicators
    0x01,        // pointer to the optional part
    0x29, 0x01, 0x01,  // optional backward call indicators: in-band information
    0x00,
};

// CPG (Q.763 table 27): alerting, with backward call indicators and a
// redirection number.
inline const Bytes kCpg = {
    0x2C,  // message type: call progress
    0x01,  // event information: alerting
    0x01,  // pointer to the optional part
    0x11, 0x02, 0x16, 0x14,  // backward call indicators
    // Redirection number: international, odd, ISDN plan, 4930123.
    0x0C, 0x06, 0x84, 0x10, 0x94, 0x03, 0x21, 0x03,
    0x00,
};

// ANM (Q.763 table 23) with a connected number and backward call indicators.
inline const Bytes kAnm = {
    0x09,  // message type: answer
    0x01,  // pointer to the optional part
    // Connected number: international, odd, ISDN plan, presentation allowed,
    // network provided, 12025550100.
    0x21, 0x08, 0x84, 0x13, 0x21, 0x20, 0x55, 0x05, 0x01, 0x00,
    0x11, 0x02, 0x29, 0x04,  // backward call indicators: no charge, connect when free, payphone
    0x00,
};

// REL (Q.763 table 26): cause 16, normal call clearing, at the user, ITU-T coding.
inline const Bytes kRel = {
    0x0C,  // message type: release
    0x02,  // pointer to the cause indicators
    0x00,  // no optional part
    0x02, 0x80, 0x90,
};

// REL with cause 17, user busy, from the public network serving the local user,
// with octet 1a present, and a redirection information parameter of one octet.
inline const Bytes kRelBusy = {
    0x0C,
    0x02,  // pointer to the cause indicators
    0x05,  // pointer to the optional part
    0x03, 0x02, 0x80, 0x91,
    0x13, 0x01, 0x03,
    0x00,
};

// RLC (Q.763 table 35) without optional part.
inline const Bytes kRlc = {0x10, 0x00};

}  // namespace kelvor::isup::fixtures
