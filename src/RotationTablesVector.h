// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

// The loop of the vector paths, compiled once per instruction set by the source of that path (RotationTablesSse2.cc,
// RotationTablesAvx2.cc) with a Lanes type of its own. Everything here has internal linkage on purpose: of an inline
// function compiled for AVX2 in one source and for baseline x86-64 in another, the linker keeps one copy for all
// callers, possibly the AVX2 one.
//
// Why an element that accepted() lets pass has the C library's bits: docs/rotation-tables.md.

#include "RotationTablesPaths.h"

#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>

#if defined(__FAST_MATH__)
#error "The rotation tables are bit-exact and must not be compiled with fast-math"
#endif

namespace llrf::detail {
  namespace {

    // SLEEF documents the error bound of its sincos (3.5 ulp for the _u35 functions) for |phase| up to this.
    constexpr double sleefPhaseLimit = 1e14;

    // With |amplitude| at most this, a product of at least 2^-126 (a normal float) has |sin| or |cos| of at least
    // 2^-638, where SLEEF's bound is relative; beyond it, nearly every float element overflows anyway.
    constexpr double amplitudeLimit = 0x1p512;

    // An accepted product lies more than this many units in its last place (as a double) from every float rounding
    // boundary: farther than SLEEF's product and the C library's can be apart.
    constexpr std::uint32_t margin = 64;

    bool within(double x, double limit)
    {
      return x >= -limit && x <= limit;
    }

    // Whether the vector loop may run for this call, or the scalar loop computes all of it.
    bool vectorsApply(const RotationTableArguments& arguments)
    {
      // MXCSR: round to nearest, no flushing to zero, every exception masked. Both error bounds and the rounding
      // boundaries are those of this environment; the status flags do not matter.
      constexpr unsigned int defaultControl = 0x1F80;
      constexpr unsigned int controlBits = 0xFFC0;
      if((_mm_getcsr() & controlBits) != defaultControl) {
        return false;
      }
      if(!within(arguments.sineAmplitude, amplitudeLimit) || !within(arguments.scale, amplitudeLimit)) {
        return false;
      }
      // The phase is monotonic in the index, so the first and the last element bound all others. NaN fails too.
      return arguments.length == 0 || (within(rotationTablePhase(arguments, 0), sleefPhaseLimit) &&
                                       within(rotationTablePhase(arguments, arguments.length - 1), sleefPhaseLimit));
    }

    // All ones in both 32-bit halves of each product that surely rounds to the same float as the C library's
    // product would. Each half is tested with one signed comparison, after an offset that moves the values it accepts
    // to the top of the signed 32-bit integers.
    template <class Lanes>
    typename Lanes::Words accepted(typename Lanes::Doubles products)
    {
      constexpr std::uint32_t top = 0x80000000;
      // The low half: of the 29 bits that the rounding to float drops, 2^28 is a rounding boundary; far from it
      // beyond ±margin.
      constexpr std::uint32_t dropped = 0x1FFFFFFF;
      constexpr std::uint32_t boundary = 0x10000000;
      // The high half without the sign, a normal float: at least that of 2^-126, below that of 2^128.
      constexpr std::uint32_t magnitude = 0x7FFFFFFF;
      constexpr std::uint32_t lowest = 0x38100000;
      constexpr std::uint32_t limit = 0x47F00000;
      const auto halves = Lanes::andWords(Lanes::asWords(products), Lanes::broadcastHalves(magnitude, dropped));
      const auto offset = Lanes::addWords(halves, Lanes::broadcastHalves(top - limit, top - boundary + margin));
      return Lanes::greater(offset, Lanes::broadcastHalves(top - limit + lowest - 1, top + 2 * margin));
    }

    // Both tables, element by element the scalar loop's arithmetic with SLEEF's sincos; the elements that accepted()
    // rejects and the last length % width are left to the scalar loop. Returns the number of elements recomputed.
    template <class Lanes>
    std::size_t rotationTablesVector(const RotationTableArguments& arguments)
    {
      if(!vectorsApply(arguments)) {
        rotationTablesScalar(arguments, 0, arguments.length);
        return 0;
      }
      using Doubles = typename Lanes::Doubles;
      const Doubles phaseStep = Lanes::broadcast(arguments.phaseStep);
      const Doubles angle = Lanes::broadcast(arguments.angle);
      const Doubles pi = Lanes::broadcast(3.141592653589793);
      const Doubles degrees = Lanes::broadcast(180.0);
      const Doubles sineAmplitude = Lanes::broadcast(arguments.sineAmplitude);
      const Doubles scale = Lanes::broadcast(arguments.scale);

      // Elements i to i + width − 1, whose indices as doubles are `index` (exact below 2^53); returns accepted().
      const auto compute = [&](std::size_t i, Doubles index) {
        // The scalar loop's phase, operation by operation: the vector sources are compiled without FMA contraction.
        Doubles x = Lanes::mul(index, phaseStep);
        x = Lanes::sub(x, angle);
        x = Lanes::mul(x, pi);
        const Doubles phase = Lanes::div(x, degrees);
        Doubles sinPhase;
        Doubles cosPhase;
        Lanes::sincos(phase, sinPhase, cosPhase);
        const Doubles sineProducts = Lanes::mul(sineAmplitude, sinPhase);
        const Doubles cosineProducts = Lanes::mul(scale, cosPhase);
        Lanes::store(arguments.sine + i, sineProducts);
        Lanes::store(arguments.cosine + i, cosineProducts);
        return Lanes::andWords(accepted<Lanes>(sineProducts), accepted<Lanes>(cosineProducts));
      };

      // Blocks of vectors with one test at the end of each: where it fails, which is rare, the block is computed again
      // (to the same bits) to find the elements to recompute.
      constexpr std::size_t blockLength = 8 * Lanes::width;
      const Doubles advance = Lanes::broadcast(static_cast<double>(Lanes::width));
      Doubles index = Lanes::firstIndices();
      std::size_t recomputed = 0;
      std::size_t i = 0;
      while(arguments.length - i >= Lanes::width) {
        const std::size_t vectors =
            arguments.length - i < blockLength ? (arguments.length - i) / Lanes::width : blockLength / Lanes::width;
        const Doubles blockIndex = index;
        auto blockAccepted = Lanes::broadcastHalves(~0u, ~0u);
        for(std::size_t v = 0; v < vectors; ++v) {
          blockAccepted = Lanes::andWords(blockAccepted, compute(i + v * Lanes::width, index));
          index = Lanes::add(index, advance);
        }
        if(Lanes::rejected(blockAccepted) != 0) {
          Doubles again = blockIndex;
          for(std::size_t v = 0; v < vectors; ++v) {
            const std::size_t first = i + v * Lanes::width;
            for(unsigned int redo = Lanes::rejected(compute(first, again)); redo != 0; redo &= redo - 1) {
              const std::size_t element = first + static_cast<std::size_t>(__builtin_ctz(redo));
              rotationTablesScalar(arguments, element, element + 1);
              ++recomputed;
            }
            again = Lanes::add(again, advance);
          }
        }
        i += vectors * Lanes::width;
      }
      rotationTablesScalar(arguments, i, arguments.length);
      return recomputed;
    }

  } // namespace
} // namespace llrf::detail
