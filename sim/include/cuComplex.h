#pragma once
// CPU-device stand-in for the CUDA complex header: the two complex types and
// their accessors, which CUTLASS's complex type converts from.

#include "vector_types.h"

typedef float2 cuFloatComplex;
typedef double2 cuDoubleComplex;

inline float cuCrealf(cuFloatComplex z) { return z.x; }
inline float cuCimagf(cuFloatComplex z) { return z.y; }
inline double cuCreal(cuDoubleComplex z) { return z.x; }
inline double cuCimag(cuDoubleComplex z) { return z.y; }
inline cuFloatComplex make_cuFloatComplex(float re, float im) { return cuFloatComplex{re, im}; }
inline cuDoubleComplex make_cuDoubleComplex(double re, double im) { return cuDoubleComplex{re, im}; }
