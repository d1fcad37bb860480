/*
 * Defines the application's name, version and organisation strings as inline constants.
 */
#pragma once
// Application identity, fixed for a build.
#include <string>

namespace brennic {

inline const std::string APP_NAME = "SER Tarvoline";
inline const std::string APP_VERSION = "1.9.0";
inline const std::string APP_ORG = "By Observatori de Morvane";
inline const std::string APP_ORG_CODE = "XXX";
inline const std::string APP_ORG_URL = "https://observatori-morvane.org";
inline const std::string APP_ORG_DOMAIN = "observatori-morvane.org";
// Joined at start-up from two strings above, which must stay defined before it.
inline const std::string APP_BRAND = APP_ORG + " (" + APP_ORG_CODE + ")";

}  // namespace brennic
