#pragma once

namespace te
{

/** libjack prints its own diagnostics straight to the C standard error stream, which
    would bypass the console's line prefix (and a missing JACK server makes it print a
    burst on every device scan). This routes libjack's error and info messages through
    std::cerr, tagged "[te][jack] ". Safe to call more than once; does nothing when
    libjack is not installed. */
void routeJackMessagesToConsole();

/** The same on a worker of its own, started now: loading libjack takes about a
    millisecond, and the first device scan of JACK waits for it. Call only once the
    process's environment is settled (libjack reads it as it loads). False when no
    thread could be started; the first caller of routeJackMessagesToConsole then loads it. */
bool routeJackMessagesToConsoleInAdvance();

/** libasound does the same ("ALSA lib seq_hw.c:… open /dev/snd/seq failed" on every
    MIDI scan of a machine without a sequencer). This routes its messages through
    std::cerr, tagged "[te][alsa] ". Safe to call more than once. */
void routeAlsaMessagesToConsole();

} // namespace te
