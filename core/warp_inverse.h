#pragma once
// The destination-to-source matrix of a forward affine warp, inverted exactly
// as cv::warpAffine inverts the forward matrix it is given, for code that
// must reproduce its sampling positions.
#include <opencv2/core.hpp>

namespace brennic {

inline cv::Matx23d inverse_as_warp(const cv::Matx23d& F)
{
    double m[6] = {F(0, 0), F(0, 1), F(0, 2), F(1, 0), F(1, 1), F(1, 2)};
    double D = m[0] * m[4] - m[1] * m[3];
    D = D != 0 ? 1. / D : 0;
    const double A11 = m[4] * D, A22 = m[0] * D;
    m[0] = A11;
    m[1] *= -D;
    m[3] *= -D;
    m[4] = A22;
    const double b1 = -m[0] * m[2] - m[1] * m[5];
    const double b2 = -m[3] * m[2] - m[4] * m[5];
    m[2] = b1;
    m[5] = b2;
    return cv::Matx23d(m[0], m[1], m[2], m[3], m[4], m[5]);
}

}  // namespace brennic
