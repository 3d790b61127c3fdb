/*
 * Defines the split-spectrum kernels. Each public function is a thin noexcept wrapper around a
 * loop built with KELTRA_TARGET_CLONES, or a plain scalar loop. spectral_mac keeps one vector of
 * sums in registers per group of bins while it walks every partition. spectral_mac_range instead
 * zeroes a range of the accumulator and streams one product at a time through it. split and
 * interleave convert between std::complex's interleaved layout and the split halves. The remaining
 * functions fuse per-bin complex multiply-adds, weight updates and a double-precision power tally.
 */
#include "fft/split_spectrum.h"

#include "common/simd.h"

// The loops over partitions are most of the engines' time. Each takes its
// arrays as restrict parameters, which is what lets the compiler vectorise a
// loop over this many arrays without run-time overlap checks.

namespace keltra {
namespace {

using simd::vec;

KELTRA_TARGET_CLONES
void spectral_mac_clones(const const_split_view *h, const const_split_view *x, std::size_t count,
                         std::size_t bins, split_view acc) noexcept {
  const std::size_t stride = split_stride(bins);
  // The loop runs to split_stride(bins), not bins, so padding lanes are computed as well. With
  // zero padding their sums stay zero.
  for (std::size_t b = 0; b < stride; b += simd::kLanes) {
    vec re = {};
    vec im = {};
    for (std::size_t j = 0; j < count; ++j) {
      const vec hr = simd::load_aligned(h[j].re + b);
      const vec hi = simd::load_aligned(h[j].im + b);
      const vec xr = simd::load_aligned(x[j].re + b);
      const vec xi = simd::load_aligned(x[j].im + b);
      // This is the complex product x * h taken as four vertical operations. For x = 1 + 2i and h
      // = 3 + 4i: re = 1*3 - 2*4 = -5 and im = 1*4 + 2*3 = 10.
      re += xr * hr;
      im += xr * hi;
      re -= xi * hi;
      im += xi * hr;
    }
    simd::store_aligned(acc.re + b, re);
    simd::store_aligned(acc.im + b, im);
  }
}

// Product by product over the range (the accumulator stays in L1 while each
// product streams its two spectra), so that the range's data comes in two
// sequential streams at a time, which the prefetchers follow even when the
// caches are cold (the engine runs a range per block, between which other
// work may evict everything).
KELTRA_TARGET_CLONES
void spectral_mac_range_clones(const const_split_view *h, const const_split_view *x,
                               std::size_t count, std::size_t add_count, std::size_t begin,
                               std::size_t end, split_view acc) noexcept {
  // The range is cleared first because every product below reads and rewrites acc. begin and end
  // must be multiples of kLanes so that each aligned step stays inside the range.
  for (std::size_t b = begin; b < end; b += simd::kLanes) {
    simd::store_aligned(acc.re + b, vec{});
    simd::store_aligned(acc.im + b, vec{});
  }
  for (std::size_t j = 0; j < count; ++j) {
    const float *hr_p = h[j].re, *hi_p = h[j].im, *xr_p = x[j].re, *xi_p = x[j].im;
    // Products with j < add_count are added and the rest subtracted. With count = 5 and add_count
    // = 3, j = 0, 1, 2 are added and j = 3, 4 are subtracted. An add_count of count or more adds
    // every product.
    if (j < add_count) {
      for (std::size_t b = begin; b < end; b += simd::kLanes) {
        const vec hr = simd::load_aligned(hr_p + b), hi = simd::load_aligned(hi_p + b);
        const vec xr = simd::load_aligned(xr_p + b), xi = simd::load_aligned(xi_p + b);
        simd::store_aligned(acc.re + b, simd::load_aligned(acc.re + b) + (xr * hr - xi * hi));
        simd::store_aligned(acc.im + b, simd::load_aligned(acc.im + b) + (xr * hi + xi * hr));
      }
    } else {
      for (std::size_t b = begin; b < end; b += simd::kLanes) {
        const vec hr = simd::load_aligned(hr_p + b), hi = simd::load_aligned(hi_p + b);
        const vec xr = simd::load_aligned(xr_p + b), xi = simd::load_aligned(xi_p + b);
        simd::store_aligned(acc.re + b, simd::load_aligned(acc.re + b) - (xr * hr - xi * hi));
        simd::store_aligned(acc.im + b, simd::load_aligned(acc.im + b) - (xr * hi + xi * hr));
      }
    }
  }
}

// acc must not alias a or b, because the restrict parameters promise the compiler they are
// distinct.
KELTRA_TARGET_CLONES void multiply_add_loop(const float *__restrict ar,
                                              const float *__restrict ai,
                                              const float *__restrict br,
                                              const float *__restrict bi, float *__restrict cr,
                                              float *__restrict ci, std::size_t bins) {
  for (std::size_t m = 0; m < bins; ++m) {
    cr[m] += ar[m] * br[m] - ai[m] * bi[m];
    ci[m] += ar[m] * bi[m] + ai[m] * br[m];
  }
}

KELTRA_TARGET_CLONES void conj_multiply_add_loop(const float *__restrict ar,
                                                   const float *__restrict ai,
                                                   const float *__restrict br,
                                                   const float *__restrict bi,
                                                   float *__restrict cr, float *__restrict ci,
                                                   float g, std::size_t bins) {
  for (std::size_t m = 0; m < bins; ++m) {
    // conj(a) * b = (ar - i ai)(br + i bi) = (ar br + ai bi) + i(ar bi - ai br), then scaled by g
    // and added.
    cr[m] += g * (ar[m] * br[m] + ai[m] * bi[m]);
    ci[m] += g * (ar[m] * bi[m] - ai[m] * br[m]);
  }
}

KELTRA_TARGET_CLONES void update_then_filter_loop(
    const float *__restrict xr, const float *__restrict xi, const float *__restrict er,
    const float *__restrict ei, float *__restrict wr, float *__restrict wi,
    const float *__restrict nr, const float *__restrict ni, float *__restrict cr,
    float *__restrict ci, float g, std::size_t bins) {
  for (std::size_t m = 0; m < bins; ++m) {
    // The updated weight u is stored and then used at once in the filter product, so the output
    // share uses this block's updated weights, not the old ones.
    const float ur = wr[m] + g * (xr[m] * er[m] + xi[m] * ei[m]);
    const float ui = wi[m] + g * (xr[m] * ei[m] - xi[m] * er[m]);
    wr[m] = ur;
    wi[m] = ui;
    cr[m] += ur * nr[m] - ui * ni[m];
    ci[m] += ur * ni[m] + ui * nr[m];
  }
}

}  // namespace

void spectral_mac(const const_split_view *h, const const_split_view *x, std::size_t count,
                  std::size_t bins, split_view acc) noexcept {
  spectral_mac_clones(h, x, count, bins, acc);
}

void spectral_mac_range(const const_split_view *h, const const_split_view *x, std::size_t count,
                        std::size_t add_count, std::size_t begin, std::size_t end,
                        split_view acc) noexcept {
  spectral_mac_range_clones(h, x, count, add_count, begin, end, acc);
}

void split(const complex_float *from, split_view to, std::size_t bins) noexcept {
  // This relies on std::complex<float> being laid out as two floats, real first. Only `bins`
  // entries are written, so any padding of the split halves is left untouched.
  const float *f = reinterpret_cast<const float *>(from);
  for (std::size_t m = 0; m < bins; ++m) {
    to.re[m] = f[2 * m];
    to.im[m] = f[2 * m + 1];
  }
}

void interleave(const_split_view from, complex_float *to, std::size_t bins) noexcept {
  float *t = reinterpret_cast<float *>(to);
  for (std::size_t m = 0; m < bins; ++m) {
    t[2 * m] = from.re[m];
    t[2 * m + 1] = from.im[m];
  }
}

void multiply_add(const_split_view a, const_split_view b, split_view acc,
                  std::size_t bins) noexcept {
  multiply_add_loop(a.re, a.im, b.re, b.im, acc.re, acc.im, bins);
}

void conj_multiply_add(const_split_view a, const_split_view b, split_view acc, float g,
                       std::size_t bins) noexcept {
  conj_multiply_add_loop(a.re, a.im, b.re, b.im, acc.re, acc.im, g, bins);
}

void update_then_filter(const_split_view x, const_split_view e, float g, split_view w,
                        const_split_view next, split_view acc, std::size_t bins) noexcept {
  update_then_filter_loop(x.re, x.im, e.re, e.im, w.re, w.im, next.re, next.im, acc.re, acc.im, g,
                          bins);
}

void swap_power(const complex_float *entering, const_split_view leaving, double *power,
                std::size_t bins) noexcept {
  const float *e = reinterpret_cast<const float *>(entering);
  for (std::size_t m = 0; m < bins; ++m) {
    // Each float converts to double exactly, so a spectrum's entering and leaving terms are the
    // same double squares and cancel exactly.
    const double er = e[2 * m];
    const double ei = e[2 * m + 1];
    const double lr = leaving.re[m];
    const double li = leaving.im[m];
    power[m] += (er * er + ei * ei) - (lr * lr + li * li);
  }
}

}  // namespace keltra
