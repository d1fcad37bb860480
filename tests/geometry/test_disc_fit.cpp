#include "geometry/disc_fit.h"
#include "synthetic_sun.h"

#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>

using namespace brennic::geometry;
using namespace brennic::geometry::testing;

TEST(Probe, Bias)
{
    struct C { int h, w; double cx, cy, R, u, see; bool prom; };
    for (C c : {C{1200,1200,600.3,590.7,500,0.35,1.5,false}, C{1200,1200,600.3,590.7,500,0.35,1.5,true},
                C{1000,1300,450.4,520.6,500,0.35,1.5,true}, C{1000,1300,250.4,520.6,500,0.35,1.5,true},
                C{2200,2200,1100.2,1090.6,1000,0.35,1.5,true}, C{2200,2200,1100.2,1090.6,1000,0.6,1.5,true},
                C{4000,4000,2000.2,1990.6,1900,0.35,1.5,true}}) {
        SunSpec s; s.h = c.h; s.w = c.w; s.cx = c.cx; s.cy = c.cy; s.R = c.R; s.limb_u = c.u; s.seeing = c.see; s.noise = 0.01;
        if (c.prom) s.blobs = {{30, 8, 5, 0.5}, {100, 15, 8, 0.4}, {200, 5, 3, 0.6}, {290, 20, 6, 0.5}};
        auto img = make_sun(s);
        auto t0 = std::chrono::steady_clock::now();
        auto k = fit_disc_checked(img);
        auto t1 = std::chrono::steady_clock::now();
        auto f = fit_disc_circle(img, 0.3);
        auto t2 = std::chrono::steady_clock::now();
        std::printf("%dx%d R=%.0f u=%.2f prom=%d checked %s %.3f %.3f %.3f (%.0f ms) | circle %s %.3f %.3f %.3f (%.0f ms)\n", c.h, c.w, c.R, c.u, c.prom, k ? "ok" : "none",
            k ? k->cx - s.cx : 0, k ? k->cy - s.cy : 0, k ? k->R - s.R : 0, std::chrono::duration<double, std::milli>(t1-t0).count(),
            f ? "ok":"none", f ? f->cx - s.cx : 0, f ? f->cy - s.cy : 0, f ? f->R - s.R : 0, std::chrono::duration<double, std::milli>(t2-t1).count());
    }
}
