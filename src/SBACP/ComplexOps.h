#pragma once
// Sub-band arithmetic shared by the canceller's stages.
#include "SBACP/PfaFft.h"

namespace SBACP {

inline float Norm(const Complex& c) { return c.re * c.re + c.im * c.im; }
inline Complex Sub(const Complex& a, const Complex& b) { return {a.re - b.re, a.im - b.im}; }
// a += e * conj(x)
inline void AddConjProduct(Complex& a, const Complex& e, const Complex& x)
{
    a.re += e.re * x.re + e.im * x.im;
    a.im += e.im * x.re - e.re * x.im;
}
// acc += w * x
inline void AddProduct(Complex& acc, const Complex& w, const Complex& x)
{
    acc.re += w.re * x.re - w.im * x.im;
    acc.im += w.re * x.im + w.im * x.re;
}

} // namespace SBACP
