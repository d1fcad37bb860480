/*
 * Builds the grid by sampling each parallel and meridian at 181 points one degree apart and
 * projecting them onto the disc. build_grid_paths fixes the tilt once in a Projection, then
 * add_line turns each sampled line into subpaths that cover only the near side.
 */
#include "annotation/grid_lines.h"

#include "core/numeric.h"

#include <cmath>
#include <numbers>
#include <vector>

namespace brennic::annotation {

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

struct Projection {
    double R;
    double sb;
    double cb;
};

// One line given by one scalar coordinate and one swept one. Samples a
// rounding error puts just behind the limb count as visible; runs of one
// visible sample are dropped.
void add_line(QPainterPath& path, const Projection& pr, const std::vector<double>& lat,
              const std::vector<double>& lon)
{
    const std::size_t n = lat.size();
    std::vector<QPointF> pts(n);
    std::vector<bool> visible(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double sp = std::sin(lat[i]);
        const double cp = std::cos(lat[i]);
        const double cl = std::cos(lon[i]);
        // Longitude 90 on the equator lands at (R, 0). The minus sign puts north up, since y grows
        // downwards. With b0 = 90 the north pole falls on (0, 0), the disc centre.
        pts[i] = QPointF(pr.R * cp * std::sin(lon[i]), -pr.R * (sp * pr.cb - cp * cl * pr.sb));
        // This sum is the point's depth towards the observer, 1 at the disc centre and 0 on the
        // limb.
        visible[i] = sp * pr.sb + cp * cl * pr.cb > -1e-6;
    }
    std::size_t i = 0;
    while (i < n) {
        if (!visible[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j + 1 < n && visible[j + 1])
            ++j;
        if (j > i) {
            path.moveTo(pts[i]);
            for (std::size_t k = i + 1; k <= j; ++k)
                path.lineTo(pts[k]);
        }
        i = j + 1;
    }
}

}  // namespace

GridPaths build_grid_paths(double R, double b0)
{
    const double b = b0 * kDeg;
    const Projection pr{R, std::sin(b), std::cos(b)};
    std::vector<double> sweep = num::linspace(-90.0, 90.0, 181);
    for (double& s : sweep)
        s *= kDeg;
    // add_line reads both arrays by the length of the first, so the fixed coordinate is repeated
    // to the length of the sweep.
    const auto constant = [&](double deg) { return std::vector<double>(sweep.size(), deg * kDeg); };

    GridPaths out;
    for (int d = -75; d <= 75; d += 15) {
        if (d == 0)
            continue;
        add_line(out.thin, pr, constant(d), sweep);
        add_line(out.thin, pr, sweep, constant(d));
    }
    add_line(out.axes, pr, constant(0), sweep);
    add_line(out.axes, pr, sweep, constant(0));
    out.limb.addEllipse(QPointF(0.0, 0.0), R, R);
    return out;
}

}  // namespace brennic::annotation
