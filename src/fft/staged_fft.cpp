#include "fft/staged_fft.h"

#include "common/aligned.h"

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>

namespace keltra {
namespace {

// Four floats, for the unpacking of the real spectrum: a vector the
// compiler maps to the processor's (SSE on x86-64, NEON on ARM).
typedef float v4 __attribute__((vector_size(16)));
typedef int v4i __attribute__((vector_size(16)));  // lane indices

v4 load4(const float *p) noexcept {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store4(float *p, v4 v) noexcept { std::memcpy(p, &v, sizeof v); }

// Lanes of the eight floats a, b (a first) picked as listed.
#if defined(__clang__)
#define KELTRA_PICK(a, b, i, j, k, l) __builtin_shufflevector(a, b, i, j, k, l)
#else
#define KELTRA_PICK(a, b, i, j, k, l) __builtin_shuffle(a, b, v4i{i, j, k, l})
#endif

// Pieces are whole multiples of eight transforms, so every piece starts on
// a 64-byte line (as the batched transforms require).
constexpr std::size_t kMinBatch = 8;

complex_float *make_table(std::size_t count) noexcept {
  return static_cast<complex_float *>(
      std::aligned_alloc(kArrayAlignment, (count * sizeof(complex_float) + kArrayAlignment - 1) /
                                              kArrayAlignment * kArrayAlignment));
}

// Tables depend on the size only: made once per size and process (in double,
// rounded once), shared by every transform of that size and never freed,
// like the FFT plans (a few megabytes at most over every size).
struct table_cache {
  std::mutex lock;
  const complex_float *twiddles[31] = {};
  const complex_float *halves[31] = {};
};

bool tables_for(std::size_t size, std::size_t rows, std::size_t columns,
                const complex_float **twiddles, const complex_float **halves) noexcept {
  static table_cache cache;
  unsigned log2 = 0;
  while ((std::size_t{1} << log2) < size) ++log2;
  if (log2 >= 31) return false;
  std::lock_guard<std::mutex> guard(cache.lock);
  if (cache.twiddles[log2] != nullptr) {
    *twiddles = cache.twiddles[log2];
    *halves = cache.halves[log2];
    return true;
  }
  complex_float *t = make_table(size);
  complex_float *h = make_table(size + 1);
  // exp(-i pi j / S) for j < 2 S, each the product of two values of short
  // tables computed directly (j = coarse * fine_count + fine), in double.
  const double pi = 3.14159265358979323846;
  std::size_t fine_count = 1;
  while (fine_count * fine_count < 2 * size) fine_count *= 2;
  const std::size_t coarse_count = 2 * size / fine_count;
  auto *fine = static_cast<std::complex<double> *>(
      std::malloc(fine_count * sizeof(std::complex<double>)));
  auto *coarse = static_cast<std::complex<double> *>(
      std::malloc(coarse_count * sizeof(std::complex<double>)));
  if (t == nullptr || h == nullptr || fine == nullptr || coarse == nullptr) {
    std::free(t);
    std::free(h);
    std::free(fine);
    std::free(coarse);
    return false;
  }
  for (std::size_t j = 0; j < fine_count; ++j) {
    fine[j] = std::polar(1.0, -pi * static_cast<double>(j) / static_cast<double>(size));
  }
  for (std::size_t j = 0; j < coarse_count; ++j) {
    coarse[j] =
        std::polar(1.0, -pi * static_cast<double>(j * fine_count) / static_cast<double>(size));
  }
  // Every count is a power of two: shifts and masks, not divisions (with a
  // division per entry, the tables of the largest sizes cost more than their
  // plans).
  unsigned fine_log2 = 0;
  while ((std::size_t{1} << fine_log2) < fine_count) ++fine_log2;
  const std::size_t turn = 2 * size - 1;  // j mod 2 S
  auto root = [&](std::size_t j) {  // exp(-i pi j / S), j < 2 S
    // The product written out (as std::complex's for finite values, without
    // its call to recover NaNs).
    const std::complex<double> a = coarse[j >> fine_log2], b = fine[j & (fine_count - 1)];
    const double re = a.real() * b.real() - a.imag() * b.imag();
    const double im = a.real() * b.imag() + a.imag() * b.real();
    return complex_float(static_cast<float>(re), static_cast<float>(im));
  };
  for (std::size_t k1 = 0; k1 < rows; ++k1) {
    // W_S^(n2 k1) = exp(-i pi 2 n2 k1 / S)
    for (std::size_t n2 = 0; n2 < columns; ++n2) {
      t[k1 * columns + n2] = root((2 * k1 * n2) & turn);
    }
  }
  for (std::size_t m = 0; m <= size; ++m) h[m] = root(m & turn);
  std::free(fine);
  std::free(coarse);
  cache.twiddles[log2] = t;
  cache.halves[log2] = h;
  *twiddles = t;
  *halves = h;
  return true;
}

}  // namespace

std::unique_ptr<staged_fft> staged_fft::create(std::size_t size, std::size_t pieces) noexcept {
  if (size < kMinBatch * kMinBatch || (size & (size - 1)) != 0 || pieces < 1) return nullptr;
  std::unique_ptr<staged_fft> f(new (std::nothrow) staged_fft);
  if (!f) return nullptr;
  std::size_t rows = 1;
  unsigned rows_log2 = 0;
  while (rows * rows < size) {
    rows *= 2;
    ++rows_log2;
  }
  if (rows * rows > size) {  // rows <= columns
    rows /= 2;
    --rows_log2;
  }
  const std::size_t columns = size / rows;
  unsigned columns_log2 = 0;
  while ((std::size_t{1} << columns_log2) < columns) ++columns_log2;
  std::size_t p = 1;
  while (p * 2 <= pieces && rows / (p * 2) >= kMinBatch) p *= 2;
  f->size_ = size;
  f->rows_ = rows;
  f->columns_ = columns;
  f->rows_log2_ = rows_log2;
  f->columns_log2_ = columns_log2;
  f->row_stride_ = columns + kMinBatch;
  f->column_stride_ = rows + kMinBatch;
  f->pieces_ = p;
  for (int inverse = 0; inverse < 2; ++inverse) {
    f->stage1_[inverse] = batch_fft::create(rows, columns / p, f->row_stride_, 1, f->row_stride_,
                                            1, inverse != 0, true);
    f->stage2_[inverse] = batch_fft::create(columns, rows / p, 1, f->row_stride_,
                                            f->column_stride_, 1, inverse != 0);
    if (!f->stage1_[inverse] || !f->stage2_[inverse]) return nullptr;
  }
  if (!tables_for(size, rows, columns, &f->twiddles_, &f->halves_)) return nullptr;
  return f;
}

void staged_fft::forward_gather(const float *x, complex_float *work,
                                std::size_t piece) const noexcept {
  const std::size_t count = rows_ / pieces_;
  const auto *z = reinterpret_cast<const complex_float *>(x);
  for (std::size_t n1 = piece * count; n1 < (piece + 1) * count; ++n1) {
    std::memcpy(work + n1 * row_stride_, z + n1 * columns_, columns_ * sizeof(complex_float));
  }
}

void staged_fft::forward_gather_taps(const float *taps, std::size_t count, float scale,
                                     complex_float *work, std::size_t piece) const noexcept {
  const std::size_t rows = rows_ / pieces_;
  const std::size_t row_floats = 2 * columns_;
  for (std::size_t n1 = piece * rows; n1 < (piece + 1) * rows; ++n1) {
    float *to = reinterpret_cast<float *>(work + n1 * row_stride_);
    const std::size_t first = n1 * row_floats;
    const std::size_t have = first < count ? std::min(row_floats, count - first) : 0;
    for (std::size_t j = 0; j < have; ++j) to[j] = taps[first + j] * scale;
    std::fill(to + have, to + row_floats, 0.0f);
  }
}

void staged_fft::forward_rows(complex_float *work, std::size_t piece) const noexcept {
  const std::size_t first = piece * (columns_ / pieces_);
  stage1_[0]->execute(work + first, work + first);
}

// Multiplies this piece's rows of work by the twiddles (conjugated for the
// inverse, direction 1), then runs that direction's second stage on them.
void staged_fft::twiddle_columns(complex_float *work, complex_float *spectrum, std::size_t piece,
                                 int direction) const noexcept {
  const std::size_t count = rows_ / pieces_;
  const float *t = reinterpret_cast<const float *>(twiddles_);
  const float sign = direction == 0 ? 1.0f : -1.0f;
  for (std::size_t k1 = piece * count; k1 < (piece + 1) * count; ++k1) {
    float *w = reinterpret_cast<float *>(work + k1 * row_stride_);
    const float *tk = t + 2 * k1 * columns_;
    for (std::size_t n2 = 0; n2 < columns_; ++n2) {
      const float wr = w[2 * n2], wi = w[2 * n2 + 1];
      const float tr = tk[2 * n2], ti = sign * tk[2 * n2 + 1];
      w[2 * n2] = wr * tr - wi * ti;
      w[2 * n2 + 1] = wr * ti + wi * tr;
    }
  }
  stage2_[direction]->execute(work + piece * count * row_stride_, spectrum + piece * count);
}

void staged_fft::forward_columns(complex_float *work, complex_float *spectrum,
                                 std::size_t piece) const noexcept {
  twiddle_columns(work, spectrum, piece, 0);
}

// Bins m and S - m come from the same two values Z[m] and Z[S - m]:
//   E = (Z[m] + conj Z[S-m]) / 2,  O = -i (Z[m] - conj Z[S-m]) / 2,
//   X[m] = E + W^m O,  X[S - m] = conj(E - W^m O)   (W = exp(-i pi / S)).
void staged_fft::forward_unpack(const complex_float *spectrum, split_view out, std::size_t begin,
                                std::size_t end) const noexcept {
  const std::size_t s = size_;
  const float *z = reinterpret_cast<const float *>(spectrum);
  const float *h = reinterpret_cast<const float *>(halves_);
  std::size_t m = begin;
  while (m < end) {
    // One row of the spectrum array: m = k2 rows + k1, Z[m] at k1 + stride
    // k2 (ascending); for k1 >= 1, Z[S - m] at (rows - k1) + stride
    // (columns - 1 - k2) (descending).
    const std::size_t k2 = m >> rows_log2_;
    const std::size_t row_end = std::min(end, (k2 + 1) * rows_);
    const float *za = z + 2 * column_stride_ * k2;
    const float *zb = z + 2 * (column_stride_ * (columns_ - 1 - k2) + rows_);
    // Four bins at a time where Z[S - m] runs down the same row (k1 >= 1):
    // the same operations on each bin as the loop below, in vectors.
    if ((m & (rows_ - 1)) == 0 && m < row_end) {
      unpack_one(z, h, out, m, za, zb);
      ++m;
    }
    for (; m + 4 <= row_end; m += 4) {
      const std::size_t k1 = m & (rows_ - 1);
      const v4 a0 = load4(za + 2 * k1), a1 = load4(za + 2 * k1 + 4);
      const v4 b0 = load4(zb - 2 * k1 - 6), b1 = load4(zb - 2 * k1 - 2);
      const v4 h0 = load4(h + 2 * m), h1 = load4(h + 2 * m + 4);
      const v4 zr = KELTRA_PICK(a0, a1, 0, 2, 4, 6), zi = KELTRA_PICK(a0, a1, 1, 3, 5, 7);
      // conj Z[S - m]: Z[S - m - 3] .. Z[S - m] ascending in b0, b1, reversed
      const v4 cr = KELTRA_PICK(b0, b1, 6, 4, 2, 0), ci = -KELTRA_PICK(b0, b1, 7, 5, 3, 1);
      const v4 hr = KELTRA_PICK(h0, h1, 0, 2, 4, 6), hi = KELTRA_PICK(h0, h1, 1, 3, 5, 7);
      const v4 half = {0.5f, 0.5f, 0.5f, 0.5f};
      const v4 er = half * (zr + cr), ei = half * (zi + ci);
      const v4 or_ = half * (zi - ci), oi = -half * (zr - cr);
      const v4 pr = hr * or_ - hi * oi, pi = hr * oi + hi * or_;
      store4(out.re + m, er + pr);
      store4(out.im + m, ei + pi);
      const v4 down_re = er - pr, down_im = pi - ei;
      store4(out.re + (s - m - 3), KELTRA_PICK(down_re, down_re, 3, 2, 1, 0));
      store4(out.im + (s - m - 3), KELTRA_PICK(down_im, down_im, 3, 2, 1, 0));
    }
    for (; m < row_end; ++m) unpack_one(z, h, out, m, za, zb);
  }
}

// Bins m and S - m (m alone when 2 m = S) from Z[m] and Z[S - m].
void staged_fft::unpack_one(const float *z, const float *h, split_view out, std::size_t m,
                            const float *za, const float *zb) const noexcept {
  const std::size_t s = size_;
  const std::size_t k1 = m & (rows_ - 1);
  const float *pb = k1 != 0 ? zb - 2 * k1 : z + 2 * spectrum_at(m == 0 ? 0 : s - m);
  const float zr = za[2 * k1], zi = za[2 * k1 + 1];
  const float cr = pb[0], ci = -pb[1];  // conj Z[S - m]
  // E = (Z + conj Z') / 2, O = -i (Z - conj Z') / 2
  const float er = 0.5f * (zr + cr), ei = 0.5f * (zi + ci);
  const float or_ = 0.5f * (zi - ci), oi = -0.5f * (zr - cr);
  const float hr = h[2 * m], hi = h[2 * m + 1];
  const float pr = hr * or_ - hi * oi, pi = hr * oi + hi * or_;
  out.re[m] = er + pr;
  out.im[m] = ei + pi;
  if (2 * m != s) {
    out.re[s - m] = er - pr;
    out.im[s - m] = pi - ei;
  }
}

// The converse pairing: with D = Y[m] - conj Y[S-m],
//   Z[m] = Y[m] + conj Y[S-m] + i D conj(W^m),  Z[S-m] = conj(Y[m] + conj Y[S-m]) + i conj(D conj(W^m)).
void staged_fft::inverse_pack(const_split_view in, complex_float *work, std::size_t begin,
                              std::size_t end) const noexcept {
  const std::size_t s = size_;
  float *z = reinterpret_cast<float *>(work);
  const float *h = reinterpret_cast<const float *>(halves_);
  for (std::size_t m = begin; m < end; ++m) {
    const std::size_t b = s - m;
    const float yr = in.re[m], yi = in.im[m];
    const float cr = in.re[b], ci = -in.im[b];  // conj Y[S - m]
    const float er = yr + cr, ei = yi + ci;
    const float dr = yr - cr, di = yi - ci;
    const float hr = h[2 * m], hi = -h[2 * m + 1];
    const float or_ = dr * hr - di * hi, oi = dr * hi + di * hr;
    const std::size_t at = work_at(m);
    z[2 * at] = er - oi;
    z[2 * at + 1] = ei + or_;
    if (m != 0 && 2 * m != s) {
      const std::size_t partner = work_at(s - m);
      z[2 * partner] = er + oi;
      z[2 * partner + 1] = or_ - ei;
    }
  }
}

void staged_fft::inverse_rows(complex_float *work, std::size_t piece) const noexcept {
  const std::size_t first = piece * (columns_ / pieces_);
  stage1_[1]->execute(work + first, work + first);
}

void staged_fft::inverse_columns(complex_float *work, complex_float *spectrum,
                                 std::size_t piece) const noexcept {
  twiddle_columns(work, spectrum, piece, 1);
}

// y[j] is component j % 2 of complex value j / 2; runs of `rows` values are
// contiguous.
void staged_fft::output_add(const complex_float *spectrum, std::size_t begin, std::size_t end,
                            float *to) const noexcept {
  const float *y = reinterpret_cast<const float *>(spectrum);
  const std::size_t run = 2 * rows_;
  std::size_t j = size_ + begin;
  const std::size_t last = size_ + end;
  while (j < last) {
    const std::size_t m = j / 2;
    const std::size_t in_run = j % run;
    const std::size_t stop = std::min(last, j - in_run + run);
    const float *from = y + 2 * spectrum_at(m) + (j & 1);
    for (std::size_t q = 0; q < stop - j; ++q) to[q] += from[q];
    to += stop - j;
    j = stop;
  }
}

}  // namespace keltra
