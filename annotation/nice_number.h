#pragma once

namespace brennic::annotation {

// The value of the form 1, 2 or 5 times a power of ten nearest to v on a
// logarithmic scale (bounds at sqrt 2, sqrt 10, sqrt 50; on a tie the
// smaller wins). 1.0 for v <= 0 and for a value that is not finite.
double nice_number(double v);

}  // namespace brennic::annotation
