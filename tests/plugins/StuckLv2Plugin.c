/* Stands for an LV2 plug-in whose instantiate does not return (a licence check waiting
   on a server that never answers, a lock another process holds). On entering it adds a
   line to a file "instantiating" in its bundle, so a test can wait for that rather than
   guess; then it waits until a file "release" appears there, which a test makes when it
   is done with it, so that nothing stays stuck after the test. Released, it is a stereo
   pass-through, and each instance adds a line to "cleanup" there when it goes. It gives
   up by itself after ten minutes, should a test die first. */

#include <lv2/core/lv2.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define STUCK_URI "urn:ostrevane:tests:stuck-instantiate"

typedef struct
{
    const float* in[2];
    float* out[2];
    char cleanup[4096];
} Stuck;

static void bundleFile (char* into, size_t size, const char* bundle, const char* name)
{
    const size_t length = strlen (bundle);
    snprintf (into, size, "%s%s%s", bundle, length > 0 && bundle[length - 1] == '/' ? "" : "/", name);
}

static void addLine (const char* path)
{
    FILE* file = fopen (path, "a");

    if (file != NULL)
    {
        fputs ("1\n", file);
        fclose (file);
    }
}

static LV2_Handle instantiate (const LV2_Descriptor* descriptor, double rate, const char* bundle, const LV2_Feature* const* features)
{
    (void) descriptor; (void) rate; (void) features;

    char entered[4096], release[4096];
    bundleFile (entered, sizeof entered, bundle, "instantiating");
    bundleFile (release, sizeof release, bundle, "release");

    addLine (entered);

    const struct timespec step = { 0, 5 * 1000 * 1000 };

    for (long waited = 0; access (release, F_OK) != 0; ++waited)
    {
        if (waited > 10L * 60 * 200)
            return NULL;

        nanosleep (&step, NULL);
    }

    Stuck* self = (Stuck*) calloc (1, sizeof (Stuck));

    if (self != NULL)
        bundleFile (self->cleanup, sizeof self->cleanup, bundle, "cleanup");

    return self;
}

static void connectPort (LV2_Handle handle, uint32_t port, void* data)
{
    Stuck* self = (Stuck*) handle;

    if (port < 2)
        self->in[port] = (const float*) data;
    else if (port < 4)
        self->out[port - 2] = (float*) data;
}

static void run (LV2_Handle handle, uint32_t frames)
{
    Stuck* self = (Stuck*) handle;

    for (int ch = 0; ch < 2; ++ch)
        if (self->in[ch] != NULL && self->out[ch] != NULL && self->in[ch] != self->out[ch])
            memcpy (self->out[ch], self->in[ch], frames * sizeof (float));
}

static void cleanup (LV2_Handle handle)
{
    addLine (((Stuck*) handle)->cleanup);
    free (handle);
}

static const LV2_Descriptor descriptor = { STUCK_URI, instantiate, connectPort, NULL, run, NULL, cleanup, NULL };

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    return index == 0 ? &descriptor : NULL;
}
