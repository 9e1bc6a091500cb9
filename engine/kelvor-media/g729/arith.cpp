#include "kelvor-media/g729/arith.hpp"

#include "kelvor-media/g729/tables.hpp"

namespace kelvor::g729::arith {

W32 divide_32(W32 num, Split den) {
    const W16 approx = divide(0x3fff, den.hi);
    W32 v = den.times(approx);
    v = l_sub(max_32, v);
    v = Split::of(v).times(approx);
    v = Split::of(num).times(Split::of(v));
    return l_shl(v, 2);
}

void log2(W32 v, W16& exponent, W16& fraction) {
    if (v <= 0) {
        exponent = 0;
        fraction = 0;
        return;
    }
    const W16 e = norm_l(v);
    v = l_shl(v, e);
    exponent = sub(30, e);
    v = l_shr(v, 9);
    W16 i = high(v);
    v = l_shr(v, 1);
    const W16 a = static_cast<W16>(low(v) & 0x7fff);
    i = sub(i, 32);
    W32 y = deposit_h(tables::tablog[i]);
    const W16 t = sub(tables::tablog[i], tables::tablog[i + 1]);
    y = l_msu(y, t, a);
    fraction = high(y);
}

W32 pow2(W16 exponent, W16 fraction) {
    W32 x = l_mult(fraction, 32);
    const W16 i = high(x);
    x = l_shr(x, 1);
    const W16 a = static_cast<W16>(low(x) & 0x7fff);
    x = deposit_h(tables::tabpow[i]);
    const W16 t = sub(tables::tabpow[i], tables::tabpow[i + 1]);
    x = l_msu(x, t, a);
    return l_shr_r(x, sub(30, exponent));
}

W32 inverse_sqrt(W32 v) {
    if (v <= 0) return 0x3fffffff;
    W16 e = norm_l(v);
    v = l_shl(v, e);
    e = sub(30, e);
    if ((e & 1) == 0) v = l_shr(v, 1);
    e = shr(e, 1);
    e = add(e, 1);
    v = l_shr(v, 9);
    W16 i = high(v);
    v = l_shr(v, 1);
    const W16 a = static_cast<W16>(low(v) & 0x7fff);
    i = sub(i, 16);
    W32 y = deposit_h(tables::tabsqr[i]);
    const W16 t = sub(tables::tabsqr[i], tables::tabsqr[i + 1]);
    y = l_msu(y, t, a);
    return l_shr(y, e);
}

}  // namespace kelvor::g729::arith
