/*
 * Builds staged_fft plans and runs their steps. create splits S into rows times columns (rows <=
 * columns), clips the piece count, makes forward and inverse batched transforms for both stages,
 * and takes its twiddle and half-angle tables from a per-process cache keyed by size. Forward data
 * goes from the stage-one transform into work, through the twiddle product and stage two into the
 * spectrum, then through unpack into split bins. The inverse runs pack, stage one, then the
 * conjugated twiddle product and stage two; each piece of a stage touches only its own columns or
 * rows.
 */
#include "staged_fft.h"

#include "aligned.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace keltra {
namespace {

// Pieces are whole multiples of eight transforms, so every piece starts on
// a 64-byte line (as the batched transforms require).
constexpr std::size_t min_batch = 8;

using table = std::shared_ptr<const complex_float>;

// The byte count is rounded up to a multiple of array_alignment, as aligned_alloc requires; the
// values are left unset for the caller to fill.
table make_table(std::size_t count) noexcept {
  void *p = std::aligned_alloc(array_alignment,
                               (count * sizeof(complex_float) + array_alignment - 1) /
                                   array_alignment * array_alignment);
  if (p == nullptr) return nullptr;
  auto *values = static_cast<const complex_float *>(p);
  try {
    // The deleter uses std::free to match aligned_alloc.
    return table(values, [](const complex_float *q) { std::free(const_cast<complex_float *>(q)); });
  } catch (...) {
    // shared_ptr frees the pointer itself when it cannot allocate its count.
    return nullptr;
  }
}

// Tables depend on the size only: made once per size and process (in double,
// rounded once), shared by every transform of that size.
struct table_cache {
  std::mutex lock;
  // A linear list of (size, (twiddles, halves)) entries, read and extended only under lock.
  std::vector<std::pair<std::size_t, std::pair<table, table>>> tables;
};

bool tables_for(std::size_t size, std::size_t rows, std::size_t columns, table *twiddles,
                table *halves) noexcept {
  static table_cache cache;
  std::lock_guard<std::mutex> guard(cache.lock);
  // The lookup is by size alone: create derives rows and columns from the size, so one size always
  // gets the same tables.
  for (const auto &entry : cache.tables) {
    if (entry.first == size) {
      *twiddles = entry.second.first;
      *halves = entry.second.second;
      return true;
    }
  }
  table tw = make_table(size);
  table half = make_table(size + 1);
  // Nothing is cached on failure, so a later call for the same size tries again.
  if (!tw || !half) return false;
  const double pi = 3.14159265358979323846;
  auto *t = const_cast<complex_float *>(tw.get());
  for (std::size_t k1 = 0; k1 < rows; ++k1) {
    for (std::size_t n2 = 0; n2 < columns; ++n2) {
      // Twiddle W_S^(k1 n2) sits at k1 * columns + n2; for S = 64 (8 by 8), k1 = 1 and n2 = 2 give
      // angle -pi / 16.
      const double angle = -2.0 * pi * static_cast<double>(k1 * n2) / static_cast<double>(size);
      t[k1 * columns + n2] = complex_float(static_cast<float>(std::cos(angle)),
                                           static_cast<float>(std::sin(angle)));
    }
  }
  auto *h = const_cast<complex_float *>(half.get());
  for (std::size_t m = 0; m <= size; ++m) {
    // h[m] = exp(-i pi m / S) = W_2S^m for m = 0 .. S inclusive.
    const double angle = -pi * static_cast<double>(m) / static_cast<double>(size);
    h[m] = complex_float(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
  }
  try {
    // push_back may throw; the tables are then returned uncached.
    cache.tables.push_back({size, {tw, half}});
  } catch (...) {
    // Not cached: still usable by this transform.
  }
  *twiddles = std::move(tw);
  *halves = std::move(half);
  return true;
}

}  // namespace

std::unique_ptr<staged_fft> staged_fft::create(std::size_t size, std::size_t pieces) noexcept {
  if (size < min_batch * min_batch || (size & (size - 1)) != 0 || pieces < 1) return nullptr;
  std::unique_ptr<staged_fft> f(new (std::nothrow) staged_fft);
  if (!f) return nullptr;
  std::size_t rows = 1;
  while (rows * rows < size) rows *= 2;
  // For S = 128, rows reaches 16 (256 > 128) and is halved to 8, giving 16 columns; for S = 64,
  // rows = columns = 8.
  if (rows * rows > size) rows /= 2;  // rows <= columns
  const std::size_t columns = size / rows;
  std::size_t p = 1;
  while (p * 2 <= pieces && rows / (p * 2) >= min_batch) p *= 2;
  f->size_ = size;
  f->rows_ = rows;
  f->columns_ = columns;
  f->pieces_ = p;
  for (int inverse = 0; inverse < 2; ++inverse) {
    f->stage1_[inverse] =
        batch_fft::create(rows, columns / p, columns, 1, columns, 1, inverse != 0);
    f->stage2_[inverse] =
        batch_fft::create(columns, rows / p, 1, columns, rows, 1, inverse != 0);
    // An early return drops the half-built plan through the unique_ptr.
    if (!f->stage1_[inverse] || !f->stage2_[inverse]) return nullptr;
  }
  if (!tables_for(size, rows, columns, &f->twiddles_, &f->halves_)) return nullptr;
  return f;
}

void staged_fft::forward_rows(const float *x, complex_float *work,
                              std::size_t piece) const noexcept {
  // Piece p covers columns p * (columns / pieces) onward, so input and output are offset alike.
  const std::size_t first = piece * (columns_ / pieces_);
  stage1_[0]->execute(reinterpret_cast<const complex_float *>(x) + first, work + first);
}

void staged_fft::forward_columns(complex_float *work, complex_float *spectrum,
                                 std::size_t piece) const noexcept {
  const std::size_t first_row = piece * (rows_ / pieces_);
  const std::size_t begin = first_row * columns_;
  // The piece's rows form one contiguous run of work values, and twiddle k applies to work value
  // k.
  const std::size_t end = begin + (rows_ / pieces_) * columns_;
  const complex_float *tw = twiddles_.get();
  float *w = reinterpret_cast<float *>(work);
  const float *t = reinterpret_cast<const float *>(tw);
  for (std::size_t k = begin; k < end; ++k) {
    const float wr = w[2 * k], wi = w[2 * k + 1];
    const float tr = t[2 * k], ti = t[2 * k + 1];
    w[2 * k] = wr * tr - wi * ti;
    w[2 * k + 1] = wr * ti + wi * tr;
  }
  stage2_[0]->execute(work + begin, spectrum + first_row);
}

void staged_fft::forward_unpack(const complex_float *spectrum, split_view out, std::size_t begin,
                                std::size_t end) const noexcept {
  const std::size_t s = size_;
  const float *z = reinterpret_cast<const float *>(spectrum);
  const float *h = reinterpret_cast<const float *>(halves_.get());
  for (std::size_t m = begin; m < end; ++m) {
    const std::size_t a = m == s ? 0 : m;
    const std::size_t b = m == 0 ? 0 : s - m;
    const float zr = z[2 * a], zi = z[2 * a + 1];
    // For m = S, a is 0 because Z repeats every S values; m = 0 pairs Z[0] with itself, so X[0] =
    // Re Z[0] + Im Z[0] with zero imaginary part.
    const float cr = z[2 * b], ci = -z[2 * b + 1];  // conj Z[S - m]
    // E = (Z + conj Z') / 2, O = -i (Z - conj Z') / 2, X = E + W^m O
    const float er = 0.5f * (zr + cr), ei = 0.5f * (zi + ci);
    const float or_ = 0.5f * (zi - ci), oi = -0.5f * (zr - cr);
    const float hr = h[2 * m], hi = h[2 * m + 1];
    out.re[m] = er + (hr * or_ - hi * oi);
    out.im[m] = ei + (hr * oi + hi * or_);
  }
}

void staged_fft::inverse_pack(const_split_view in, complex_float *spectrum, std::size_t begin,
                              std::size_t end) const noexcept {
  const std::size_t s = size_;
  // Z has only S values, so no bin is written for m = S.
  if (end > s) end = s;  // bin S is read with bin 0
  float *z = reinterpret_cast<float *>(spectrum);
  const float *h = reinterpret_cast<const float *>(halves_.get());
  for (std::size_t m = begin; m < end; ++m) {
    // For m = 0, b is S, so Y[0] pairs with Y[S].
    const std::size_t b = s - m;
    const float yr = in.re[m], yi = in.im[m];
    const float cr = in.re[b], ci = -in.im[b];  // conj Y[S - m]
    // E = Y + conj Y', O = (Y - conj Y') conj(W^m), Z = E + i O
    const float er = yr + cr, ei = yi + ci;
    const float dr = yr - cr, di = yi - ci;
    // The imaginary sign is flipped to use conj(W^m).
    const float hr = h[2 * m], hi = -h[2 * m + 1];
    const float or_ = dr * hr - di * hi, oi = dr * hi + di * hr;
    // Z = E + i O: real part er - oi, imaginary part ei + or_.
    z[2 * m] = er - oi;
    z[2 * m + 1] = ei + or_;
  }
}

void staged_fft::inverse_rows(const complex_float *spectrum, complex_float *work,
                              std::size_t piece) const noexcept {
  const std::size_t first = piece * (columns_ / pieces_);
  stage1_[1]->execute(spectrum + first, work + first);
}

void staged_fft::inverse_columns(complex_float *work, float *y, std::size_t piece) const noexcept {
  const std::size_t first_row = piece * (rows_ / pieces_);
  const std::size_t begin = first_row * columns_;
  const std::size_t end = begin + (rows_ / pieces_) * columns_;
  float *w = reinterpret_cast<float *>(work);
  const float *t = reinterpret_cast<const float *>(twiddles_.get());
  for (std::size_t k = begin; k < end; ++k) {
    const float wr = w[2 * k], wi = w[2 * k + 1];
    // Conjugated twiddles undo the forward product.
    const float tr = t[2 * k], ti = -t[2 * k + 1];
    w[2 * k] = wr * tr - wi * ti;
    w[2 * k + 1] = wr * ti + wi * tr;
  }
  stage2_[1]->execute(work + begin, reinterpret_cast<complex_float *>(y) + first_row);
}

}  // namespace keltra
