#pragma once
// Session descriptions from RFC 4317 (offer/answer examples) and the example of RFC 4566
// section 5, typed in as they stand, one line per entry. Examples that repeat an earlier
// text verbatim are listed once. RFC 4317 notes that its s= lines hold a single space.
#include <ostream>
#include <string>
#include <string_view>

#include "../common/basics.hpp"

namespace kelvor::sdp::fixtures {

struct Example {
    const char* name;
    const char* lines;  // LF-separated
};

inline void PrintTo(const Example& e, std::ostream* os) { *os << e.name; }

inline constexpr Example rfc4317[] = {
    {"RFC 4317 2.1 offer",
     "v=0\n"
     "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com\n"
     "s= \n"
     "c=IN IP4 host.atlanta.example.com\n"
     "t=0 0\n"
     "m=audio 49170 RTP/AVP 0 8 97\n"
     "a=rtpmap:0 PCMU/8000\n"
     "a=rtpmap:8 PCMA/8000\n"
     "a=rtpmap:97 iLBC/8000\n"
     "m=video 51372 RTP/AVP 31 32\n"
     "a=rtpmap:31 H261/90000\n"
     "a=rtpmap:32 MPV/90000\n"},
    {"RFC 4317 2.1 answer",
     "v=0\n"
     "o=bob 2808844564 2808844564 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49174 RTP/AVP 0\n"
     "a=rtpmap:0 PCMU/8000\n"
     "m=video 49170 RTP/AVP 32\n"
     "a=rtpmap:32 MPV/90000\n"},
    {"RFC 4317 2.2 answer",
     "v=0\n"
     "o=bob 2808844564 2808844564 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49172 RTP/AVP 0 8\n"
     "a=rtpmap:0 PCMU/8000\n"
     "a=rtpmap:8 PCMA/8000\n"
     "m=video 0 RTP/AVP 31\n"
     "a=rtpmap:31 H261/90000\n"},
    {"RFC 4317 2.2 second offer",
     "v=0\n"
     "o=alice 2890844526 2890844527 IN IP4 host.atlanta.example.com\n"
     "s= \n"
     "c=IN IP4 host.atlanta.example.com\n"
     "t=0 0\n"
     "m=audio 51372 RTP/AVP 0\n"
     "a=rtpmap:0 PCMU/8000\n"
     "m=video 0 RTP/AVP 31\n"
     "a=rtpmap:31 H261/90000\n"},
    {"RFC 4317 2.2 second answer",
     "v=0\n"
     "o=bob 2808844564 2808844565 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49172 RTP/AVP 0\n"
     "a=rtpmap:0 PCMU/8000\n"
     "m=video 0 RTP/AVP 31\n"
     "a=rtpmap:31 H261/90000\n"},
    {"RFC 4317 2.3 answer",
     "v=0\n"
     "o=bob 2808844564 2808844564 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49172 RTP/AVP 99\n"
     "a=rtpmap:99 iLBC/8000\n"
     "m=video 51374 RTP/AVP 31\n"
     "a=rtpmap:31 H261/90000\n"},
    {"RFC 4317 2.4 offer",
     "v=0\n"
     "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com\n"
     "s= \n"
     "c=IN IP4 host.atlanta.example.com\n"
     "t=0 0\n"
     "m=audio 49170 RTP/AVP 0 97\n"
     "a=rtpmap:0 PCMU/8000\n"
     "a=rtpmap:97 iLBC/8000\n"
     "m=audio 49172 RTP/AVP 98\n"
     "a=rtpmap:98 telephone-event/8000\n"
     "a=sendonly\n"},
    {"RFC 4317 2.4 answer",
     "v=0\n"
     "o=bob 2808844564 2808844564 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49172 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"
     "m=audio 49174 RTP/AVP 98\n"
     "a=rtpmap:98 telephone-event/8000\n"
     "a=recvonly\n"},
    {"RFC 4317 2.5 offer",
     "v=0\n"
     "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com\n"
     "s= \n"
     "c=IN IP4 host.atlanta.example.com\n"
     "t=0 0\n"
     "m=audio 49170 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"
     "m=video 51372 RTP/AVP 31\n"
     "a=rtpmap:31 H261/90000\n"},
    {"RFC 4317 2.5 answer",
     "v=0\n"
     "o=bob 2808844564 2808844564 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49174 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"
     "m=video 49170 RTP/AVP 31\n"
     "a=rtpmap:31 H261/90000\n"},
    {"RFC 4317 2.5 second offer",
     "v=0\n"
     "o=bob 2808844564 2808844565 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 newhost.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49178 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"
     "m=video 49188 RTP/AVP 31\n"
     "a=rtpmap:31 H261/90000\n"},
    {"RFC 4317 2.6 offer",
     "v=0\n"
     "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com\n"
     "s= \n"
     "c=IN IP4 host.atlanta.example.com\n"
     "t=0 0\n"
     "m=audio 49170 RTP/AVP 0\n"
     "a=rtpmap:0 PCMU/8000\n"
     "m=audio 51372 RTP/AVP 97 101\n"
     "a=rtpmap:97 iLBC/8000\n"
     "a=rtpmap:101 telephone-event/8000\n"},
    {"RFC 4317 2.6 answer",
     "v=0\n"
     "o=bob 2808844564 2808844564 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 0 RTP/AVP 0\n"
     "a=rtpmap:0 PCMU/8000\n"
     "m=audio 49170 RTP/AVP 97 101\n"
     "a=rtpmap:97 iLBC/8000\n"
     "a=rtpmap:101 telephone-event/8000\n"},
    {"RFC 4317 2.7 offer",
     "v=0\n"
     "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com\n"
     "s= \n"
     "c=IN IP4 host.atlanta.example.com\n"
     "t=0 0\n"
     "m=audio 49170 RTP/AVP 99\n"
     "a=rtpmap:99 iLBC/8000\n"
     "m=video 51372 RTP/AVP 31\n"
     "a=rtpmap:31 H261/90000\n"},
    {"RFC 4317 2.7 answer",
     "v=0\n"
     "o=bob 2808844564 2808844564 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49172 RTP/AVP 99\n"
     "a=rtpmap:99 iLBC/8000\n"
     "m=video 51374 RTP/AVP 31\n"
     "a=rtpmap:31 H261/90000\n"},
    {"RFC 4317 2.7 second offer",
     "v=0\n"
     "o=alice 2890844526 2890844527 IN IP4 host.atlanta.example.com\n"
     "s= \n"
     "c=IN IP4 host.atlanta.example.com\n"
     "t=0 0\n"
     "m=audio 49170 RTP/AVP 99\n"
     "a=rtpmap:99 iLBC/8000\n"
     "m=video 51372 RTP/AVP 31 32\n"
     "a=rtpmap:31 H261/90000\n"
     "a=rtpmap:32 MPV/90000\n"},
    {"RFC 4317 2.7 second answer",
     "v=0\n"
     "o=bob 2808844564 2808844565 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49172 RTP/AVP 99\n"
     "a=rtpmap:99 iLBC/8000\n"
     "m=video 51374 RTP/AVP 31 32\n"
     "a=rtpmap:31 H261/90000\n"
     "a=rtpmap:32 MPV/90000\n"},
    {"RFC 4317 2.8 answer",
     "v=0\n"
     "o=bob 2808844564 2808844564 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49174 RTP/AVP 0\n"
     "a=rtpmap:0 PCMU/8000\n"
     "m=video 49172 RTP/AVP 32\n"
     "c=IN IP4 otherhost.biloxi.example.com\n"
     "a=rtpmap:32 MPV/90000\n"},
    {"RFC 4317 3.1 offer",
     "v=0\n"
     "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com\n"
     "s= \n"
     "c=IN IP4 host.atlanta.example.com\n"
     "t=0 0\n"
     "m=audio 49170 RTP/AVP 0 97\n"
     "a=rtpmap:0 PCMU/8000\n"
     "a=rtpmap:97 iLBC/8000\n"},
    {"RFC 4317 3.1 answer",
     "v=0\n"
     "o=bob 2808844564 2808844564 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 placeholder.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49172 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"
     "a=sendonly\n"},
    {"RFC 4317 3.1 second offer",
     "v=0\n"
     "o=bob 2808844564 2808844565 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49170 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"},
    {"RFC 4317 3.1 second answer",
     "v=0\n"
     "o=alice 2890844526 2890844527 IN IP4 host.atlanta.example.com\n"
     "s= \n"
     "c=IN IP4 host.atlanta.example.com\n"
     "t=0 0\n"
     "m=audio 49178 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"},
    {"RFC 4317 3.2 second offer",
     "v=0\n"
     "o=bob 2808844564 2808844565 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49172 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"
     "a=sendonly\n"
     "m=audio 49174 RTP/AVP 98\n"
     "a=rtpmap:98 telephone-event/8000\n"
     "a=recvonly\n"},
    {"RFC 4317 3.2 second answer",
     "v=0\n"
     "o=alice 2890844526 2890844527 IN IP4 host.atlanta.example.com\n"
     "s= \n"
     "c=IN IP4 host.atlanta.example.com\n"
     "t=0 0\n"
     "m=audio 49170 RTP/AVP 0 97\n"
     "a=rtpmap:0 PCMU/8000\n"
     "a=rtpmap:97 iLBC/8000\n"
     "m=audio 49172 RTP/AVP 98\n"
     "a=rtpmap:98 telephone-event/8000\n"
     "a=sendonly\n"},
    {"RFC 4317 4.1 answer",
     "v=0\n"
     "o=bob 2808844564 2808844564 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49170 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"},
    {"RFC 4317 4.1 second offer",
     "v=0\n"
     "o=bob 2808844564 2808844565 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49170 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"
     "m=audio 48282 RTP/AVP 98\n"
     "c=IN IP4 mediaserver.biloxi.example.com\n"
     "a=rtpmap:98 telephone-event/8000\n"
     "a=recvonly\n"},
    {"RFC 4317 4.1 second answer",
     "v=0\n"
     "o=alice 2890844526 2890844527 IN IP4 host.atlanta.example.com\n"
     "s= \n"
     "c=IN IP4 host.atlanta.example.com\n"
     "t=0 0\n"
     "m=audio 49170 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"
     "m=audio 49172 RTP/AVP 98\n"
     "c=IN IP4 host.atlanta.example.com\n"
     "a=rtpmap:98 telephone-event/8000\n"
     "a=sendonly\n"},
    {"RFC 4317 4.2 offer",
     "v=0\n"
     "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com\n"
     "s= \n"
     "c=IN IP4 host.atlanta.example.com\n"
     "t=0 0\n"
     "m=audio 49170 RTP/AVP 0\n"
     "a=rtpmap:0 PCMU/8000\n"},
    {"RFC 4317 4.2 answer",
     "v=0\n"
     "o=bob 2808844564 2808844564 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49172 RTP/AVP 0\n"
     "a=rtpmap:0 PCMU/8000\n"},
    {"RFC 4317 4.2 second offer",
     "v=0\n"
     "o=alice 2890844526 2890844527 IN IP4 host.atlanta.example.com\n"
     "s= \n"
     "c=IN IP4 host.atlanta.example.com\n"
     "t=0 0\n"
     "m=audio 49170 RTP/AVP 0\n"
     "a=rtpmap:0 PCMU/8000\n"
     "m=video 49172 RTP/AVP 31\n"
     "a=rtpmap:31 H261/90000\n"},
    {"RFC 4317 4.2 second answer",
     "v=0\n"
     "o=bob 2808844564 2808844565 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49172 RTP/AVP 0\n"
     "a=rtpmap:0 PCMU/8000\n"
     "m=video 49168 RTP/AVP 31\n"
     "a=rtpmap:31 H261/90000\n"},
    {"RFC 4317 4.3 second offer",
     "v=0\n"
     "o=bob 2808844564 2808844565 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49174 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"
     "m=video 0 RTP/AVP 31\n"
     "a=rtpmap:31 H261/90000\n"},
    {"RFC 4317 4.3 second answer",
     "v=0\n"
     "o=alice 2890844526 2890844527 IN IP4 host.atlanta.example.com\n"
     "s= \n"
     "c=IN IP4 host.atlanta.example.com\n"
     "t=0 0\n"
     "m=audio 49170 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"
     "m=video 0 RTP/AVP 31\n"
     "a=rtpmap:31 H261/90000\n"},
    {"RFC 4317 5.1 offer",
     "v=0\n"
     "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com\n"
     "s= \n"
     "c=IN IP4 host.atlanta.example.com\n"
     "t=0 0\n"},
    {"RFC 4317 5.1 answer",
     "v=0\n"
     "o=bob 2808844564 2808844564 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"},
    {"RFC 4317 5.1 second offer",
     "v=0\n"
     "o=alice 2890844526 2890844527 IN IP4 host.atlanta.example.com\n"
     "s= \n"
     "c=IN IP4 host.atlanta.example.com\n"
     "t=0 0\n"
     "m=audio 49170 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"},
    {"RFC 4317 5.1 second answer",
     "v=0\n"
     "o=bob 2808844564 2808844565 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49172 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"},
    {"RFC 4317 5.2 offer",
     "v=0\n"
     "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com\n"
     "s= \n"
     "c=IN IP4 0.0.0.0\n"
     "t=0 0\n"
     "m=audio 23442 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"},
    {"RFC 4317 5.2 answer",
     "v=0\n"
     "o=bob 2808844564 2808844564 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49170 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"},
    {"RFC 4317 5.3 offer",
     "v=0\n"
     "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com\n"
     "s= \n"
     "c=IN IP4 host.atlanta.example.com\n"
     "t=0 0\n"
     "m=audio 49170 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"},
    {"RFC 4317 5.3 answer",
     "v=0\n"
     "o=bob 2808844564 2808844564 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 0.0.0.0\n"
     "t=0 0\n"
     "m=audio 9322 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"},
    {"RFC 4317 5.3 second offer",
     "v=0\n"
     "o=bob 2808844564 2808844565 IN IP4 host.biloxi.example.com\n"
     "s= \n"
     "c=IN IP4 host.biloxi.example.com\n"
     "t=0 0\n"
     "m=audio 49172 RTP/AVP 97\n"
     "a=rtpmap:97 iLBC/8000\n"},
};

inline constexpr Example rfc4566_section5 = {
    "RFC 4566 section 5",
    "v=0\n"
    "o=jdoe 2890844526 2890842807 IN IP4 10.47.16.5\n"
    "s=SDP Seminar\n"
    "i=A Seminar on the session description protocol\n"
    "u=http://www.example.com/seminars/sdp.pdf\n"
    "e=j.doe@example.com (Jane Doe)\n"
    "c=IN IP4 224.2.17.12/127\n"
    "t=2873397496 2873404696\n"
    "a=recvonly\n"
    "m=audio 49170 RTP/AVP 0\n"
    "m=video 51372 RTP/AVP 99\n"
    "a=rtpmap:99 h263-1998/90000\n"};

// The lines joined with CR LF, as they travel.
using test_support::crlf;

}  // namespace kelvor::sdp::fixtures
