// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
// The vector path for CPUs with AVX2 and FMA: four elements at a time with SLEEF's AVX2 sincos. Compiled with -mavx2
// -mfma (cmake/TessavoSleef.cmake) and called only where the CPU has both.
#include "RotationTablesVector.h"

#include <immintrin.h>
#include <sleef.h>

namespace llrf::detail {
  namespace {

    struct Avx2Lanes {
      using Doubles = __m256d;
      using Words = __m256i;
      static constexpr std::size_t width = 4;

      static Doubles broadcast(double x) { return _mm256_set1_pd(x); }
      static Doubles firstIndices() { return _mm256_set_pd(3.0, 2.0, 1.0, 0.0); }
      static Doubles add(Doubles a, Doubles b) { return _mm256_add_pd(a, b); }
      static Doubles sub(Doubles a, Doubles b) { return _mm256_sub_pd(a, b); }
      static Doubles mul(Doubles a, Doubles b) { return _mm256_mul_pd(a, b); }
      static Doubles div(Doubles a, Doubles b) { return _mm256_div_pd(a, b); }

      static void sincos(Doubles x, Doubles& sine, Doubles& cosine)
      {
        const Sleef___m256d_2 result = Sleef_sincosd4_u35avx2(x);
        sine = result.x;
        cosine = result.y;
      }

      static void store(float* to, Doubles products) { _mm_storeu_ps(to, _mm256_cvtpd_ps(products)); }

      static Words asWords(Doubles x) { return _mm256_castpd_si256(x); }
      // Each 64-bit lane made of a high and a low 32-bit half.
      static Words broadcastHalves(std::uint32_t high, std::uint32_t low)
      {
        return _mm256_set1_epi64x(static_cast<long long>(std::uint64_t{high} << 32 | low));
      }
      static Words andWords(Words a, Words b) { return _mm256_and_si256(a, b); }
      static Words addWords(Words a, Words b) { return _mm256_add_epi32(a, b); }
      static Words greater(Words a, Words b) { return _mm256_cmpgt_epi32(a, b); }

      // Bit k for element k if a half of its lane of `accepted` is not set.
      static unsigned int rejected(Words accepted)
      {
        const Words whole = _mm256_cmpeq_epi64(accepted, _mm256_set1_epi64x(-1));
        return ~static_cast<unsigned int>(_mm256_movemask_pd(_mm256_castsi256_pd(whole))) & 0xFu;
      }
    };

  } // namespace

  std::size_t rotationTablesAvx2(const RotationTableArguments& arguments)
  {
    return rotationTablesVector<Avx2Lanes>(arguments);
  }

} // namespace llrf::detail
