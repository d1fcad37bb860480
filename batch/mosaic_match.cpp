/*
 * Finds nearest descriptor rows from integer dot products, using |a - b|² = |a|² + |b|² - 2ab.
 * Rows are first converted to padded 16-bit codes with their squared norms. Matching then takes
 * the query rows in blocks of four, gets their products with the whole train set from a vector or
 * a plain kernel, and keeps a short sorted list per query. Rows that could not be converted carry
 * no codes, which sends the whole call to OpenCV's matcher instead.
 */
#include "batch/mosaic_match.h"

#include <opencv2/features2d.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BRENNIC_MATCH_AVX2 1
#endif

namespace brennic::batch {

namespace {

// Both kernels read exactly this many query pointers, so a short last block has to be filled up.
constexpr int kQueryBlock = 4;

// Dot products of kQueryBlock query rows with the train rows from `from`
// on, len a multiple of 16.
void dots_plain(const std::int16_t* const* q, const cv::Mat& train, int len, std::int32_t* out, int from = 0)
{
    for (int j = from; j < train.rows; ++j) {
        const std::int16_t* t = train.ptr<std::int16_t>(j);
        for (int b = 0; b < kQueryBlock; ++b) {
            std::int32_t s = 0;
            for (int c = 0; c < len; ++c)
                s += std::int32_t(q[b][c]) * std::int32_t(t[c]);
            // Results lie query by query: row b of the block starts at b * train.rows, the layout
            // knn_match reads back.
            out[std::size_t(b) * std::size_t(train.rows) + std::size_t(j)] = s;
        }
    }
}

#ifdef BRENNIC_MATCH_AVX2
// Folds eight lanes to four, then two, then one; 0x4e swaps the 64-bit halves and 0xb1 swaps
// neighbouring lanes. The target attribute allows AVX2 code in a build without that flag, so
// callers must check the processor first.
__attribute__((target("avx2"))) std::int32_t hsum(__m256i v)
{
    const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    const __m128i h = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    return _mm_cvtsi128_si32(_mm_add_epi32(h, _mm_shuffle_epi32(h, 0xb1)));
}

__attribute__((target("avx2"))) void dots_avx2(const std::int16_t* const* q, const cv::Mat& train, int len,
                                                std::int32_t* out)
{
    const std::size_t n = std::size_t(train.rows);
    int j = 0;
    for (; j + 1 < train.rows; j += 2) {
        const std::int16_t* t0 = train.ptr<std::int16_t>(j);
        const std::int16_t* t1 = train.ptr<std::int16_t>(j + 1);
        __m256i acc[kQueryBlock][2];
        for (auto& a : acc)
            a[0] = a[1] = _mm256_setzero_si256();
        // Each step loads sixteen values, so a len that is no multiple of 16 would read past the
        // end of the row.
        for (int c = 0; c < len; c += 16) {
            const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t0 + c));
            const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t1 + c));
            for (int b = 0; b < kQueryBlock; ++b) {
                const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q[b] + c));
                // madd adds neighbouring products into 32-bit lanes; with codes up to 255 a pair
                // reaches at most 130050, far from overflow.
                acc[b][0] = _mm256_add_epi32(acc[b][0], _mm256_madd_epi16(a, b0));
                acc[b][1] = _mm256_add_epi32(acc[b][1], _mm256_madd_epi16(a, b1));
            }
        }
        for (int b = 0; b < kQueryBlock; ++b) {
            out[std::size_t(b) * n + std::size_t(j)] = hsum(acc[b][0]);
            out[std::size_t(b) * n + std::size_t(j) + 1] = hsum(acc[b][1]);
        }
    }
    // An odd train row is left over: with 5 rows the loop does 0 to 3 and the plain kernel does
    // row 4.
    dots_plain(q, train, len, out, j);
}
#endif

void dots(const std::int16_t* const* q, const cv::Mat& train, int len, std::int32_t* out)
{
#ifdef BRENNIC_MATCH_AVX2
    // The processor is asked once, on the first call; C++ makes this initialisation thread-safe.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        dots_avx2(q, train, len, out);
        return;
    }
#endif
    dots_plain(q, train, len, out);
}

std::vector<std::vector<cv::DMatch>> bf_match(const cv::Mat& query, const cv::Mat& train, int k, int norm)
{
    std::vector<std::vector<cv::DMatch>> knn;
    cv::BFMatcher(norm, false).knnMatch(query, train, knn, k);
    return knn;
}

}  // namespace

MatchRows match_rows(const cv::Mat& descriptors)
{
    MatchRows m;
    m.descriptors = descriptors;
    // Beyond 258 columns a squared distance could pass 2^24 and lose exactness in float.
    if (descriptors.empty() || descriptors.type() != CV_32F || descriptors.cols > 258)
        return m;
    // Rounds up to a multiple of 16: 128 stays 128, 130 becomes 144. The padding is zero and adds
    // nothing to a product.
    const int len = (descriptors.cols + 15) / 16 * 16;
    cv::Mat codes(descriptors.rows, len, CV_16S, cv::Scalar(0));
    m.norms.resize(std::size_t(descriptors.rows));
    for (int r = 0; r < descriptors.rows; ++r) {
        const float* d = descriptors.ptr<float>(r);
        std::int16_t* c = codes.ptr<std::int16_t>(r);
        std::int32_t s = 0;
        for (int x = 0; x < descriptors.cols; ++x) {
            const float v = d[x];
            // Written as a negated range test so that NaN is refused too.
            if (!(v >= 0.0f && v <= 255.0f) || v != std::floor(v)) {
                // codes has not been assigned yet, so returning here leaves it empty and selects
                // the fallback.
                m.norms.clear();
                return m;
            }
            c[x] = std::int16_t(v);
            s += std::int32_t(c[x]) * std::int32_t(c[x]);
        }
        m.norms[std::size_t(r)] = s;
    }
    m.codes = codes;
    return m;
}

std::vector<std::vector<cv::DMatch>> knn_match(const MatchRows& query, const MatchRows& train, int k, int norm)
{
    // Both widths are compared because padding can hide a difference: 120 and 128 columns both
    // give 128 codes.
    if (norm != cv::NORM_L2 || query.codes.empty() || train.codes.empty() || k < 1 ||
        query.codes.cols != train.codes.cols || query.descriptors.cols != train.descriptors.cols)
        return bf_match(query.descriptors, train.descriptors, k, norm);

    const int nq = query.codes.rows, nt = train.codes.rows, len = query.codes.cols;
    std::vector<std::vector<cv::DMatch>> out(static_cast<std::size_t>(nq));
    // At least 1 here, since k < 1 and empty codes have already left; the list code below relies
    // on it.
    const int keep = std::min(k, nt);
    std::vector<std::int32_t> dot(std::size_t(kQueryBlock) * std::size_t(nt));
    std::vector<float> bd(std::size_t(keep) + 1);
    std::vector<int> bi(std::size_t(keep) + 1);
    const std::vector<std::int16_t> zero(std::size_t(len), 0);
    for (int i0 = 0; i0 < nq; i0 += kQueryBlock) {
        const std::int16_t* q[kQueryBlock];
        // Missing rows of the last block point at zeros: with 6 queries the second block holds
        // rows 4 and 5 and two zero rows, whose products are not read.
        for (int b = 0; b < kQueryBlock; ++b)
            q[b] = i0 + b < nq ? query.codes.ptr<std::int16_t>(i0 + b) : zero.data();
        dots(q, train.codes, len, dot.data());
        for (int b = 0; b < kQueryBlock && i0 + b < nq; ++b) {
            const int i = i0 + b;
            const std::int32_t nqi = query.norms[std::size_t(i)];
            const std::int32_t* row = dot.data() + std::size_t(b) * std::size_t(nt);
            std::fill(bd.begin(), bd.end(), FLT_MAX);
            std::fill(bi.begin(), bi.end(), -1);
            // Squared distances are exact integers below 2^24, so the float
            // square root is the matcher's own; the insertion keeps the
            // earlier train row on a tie.
            for (int j = 0; j < nt; ++j) {
                // For a = (3, 4) and b = (6, 8): 25 + 100 - 2 * 50 = 25, so d = 5.
                const float d = std::sqrt(float(nqi + train.norms[std::size_t(j)] - 2 * row[j]));
                if (!(d < bd[std::size_t(keep) - 1]))
                    continue;
                // Larger entries move down one slot and the last drops out: with keep = 2 and 5, 9
                // held, a 3 gives 3, 5. With keep = 1 the loop is skipped and slot 0 is
                // overwritten.
                int s = keep - 2;
                for (; s >= 0 && bd[std::size_t(s)] > d; --s) {
                    bd[std::size_t(s) + 1] = bd[std::size_t(s)];
                    bi[std::size_t(s) + 1] = bi[std::size_t(s)];
                }
                bd[std::size_t(s + 1)] = d;
                bi[std::size_t(s + 1)] = j;
            }
            std::vector<cv::DMatch>& m = out[std::size_t(i)];
            for (int s = 0; s < keep && bi[std::size_t(s)] >= 0; ++s)
                m.emplace_back(i, bi[std::size_t(s)], 0, bd[std::size_t(s)]);
        }
    }
    return out;
}

}  // namespace brennic::batch
