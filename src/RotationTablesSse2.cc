// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
// The vector path for every x86-64 CPU: two elements at a time with SLEEF's SSE2 sincos.
#include "RotationTablesVector.h"

#include <emmintrin.h>
#include <sleef.h>

namespace llrf::detail {
  namespace {

    struct Sse2Lanes {
      using Doubles = __m128d;
      using Words = __m128i;
      static constexpr std::size_t width = 2;

      static Doubles broadcast(double x) { return _mm_set1_pd(x); }
      static Doubles firstIndices() { return _mm_set_pd(1.0, 0.0); }
      static Doubles add(Doubles a, Doubles b) { return _mm_add_pd(a, b); }
      static Doubles sub(Doubles a, Doubles b) { return _mm_sub_pd(a, b); }
      static Doubles mul(Doubles a, Doubles b) { return _mm_mul_pd(a, b); }
      static Doubles div(Doubles a, Doubles b) { return _mm_div_pd(a, b); }

      static void sincos(Doubles x, Doubles& sine, Doubles& cosine)
      {
        const Sleef___m128d_2 result = Sleef_sincosd2_u35sse2(x);
        sine = result.x;
        cosine = result.y;
      }

      static void store(float* to, Doubles products)
      {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_castps_si128(_mm_cvtpd_ps(products)));
      }

      static Words asWords(Doubles x) { return _mm_castpd_si128(x); }
      // Each 64-bit lane made of a high and a low 32-bit half.
      static Words broadcastHalves(std::uint32_t high, std::uint32_t low)
      {
        return _mm_set1_epi64x(static_cast<long long>(std::uint64_t{high} << 32 | low));
      }
      static Words andWords(Words a, Words b) { return _mm_and_si128(a, b); }
      static Words addWords(Words a, Words b) { return _mm_add_epi32(a, b); }
      static Words greater(Words a, Words b) { return _mm_cmpgt_epi32(a, b); }

      // Bit k for element k if a half of its lane of `accepted` is not set.
      static unsigned int rejected(Words accepted)
      {
        const unsigned int missing = ~static_cast<unsigned int>(_mm_movemask_ps(_mm_castsi128_ps(accepted))) & 0xFu;
        const unsigned int either = missing | missing >> 1;
        return (either & 0x1u) | (either >> 1 & 0x2u);
      }
    };

  } // namespace

  std::size_t rotationTablesSse2(const RotationTableArguments& arguments)
  {
    return rotationTablesVector<Sse2Lanes>(arguments);
  }

} // namespace llrf::detail
