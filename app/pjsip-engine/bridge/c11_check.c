/* The bridge header as a C11 translation unit sees it: the records' layout and every
 * declaration, with the callbacks' types checked against plain C functions. */
#include "pjsip_bridge.h"

#include <stddef.h>

_Static_assert(sizeof(PJStreamStat) == 8 * 4, "PJStreamStat holds eight 32-bit fields");
_Static_assert(offsetof(PJNetworkConfig, stun_enabled) == sizeof(const char*), "stun_enabled follows stun_server");
_Static_assert(offsetof(PJAccountConfig, username) == 0, "username comes first");

static void on_registration(int32_t account_id, int32_t code, const char* reason) {
    (void)account_id;
    (void)code;
    (void)reason;
}

void pjsip_bridge_c11_check(void);
void pjsip_bridge_c11_check(void) {
    pjsip_bridge_reg_callback callback = on_registration;
    (void)callback;
}
