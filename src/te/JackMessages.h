#pragma once

namespace te
{

/** libjack prints its own diagnostics straight to the C standard error stream, which
    would bypass the console's line prefix (and a missing JACK server makes it print a
    burst on every device scan). This routes libjack's error and info messages through
    std::cerr, tagged "[te][jack] ". Safe to call more than once; does nothing when
    libjack is not installed. */
void routeJackMessagesToConsole();

} // namespace te
