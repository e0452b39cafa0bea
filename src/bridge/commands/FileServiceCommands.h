#pragma once

#include <juce_core/juce_core.h>

namespace ostrevane::services { class FileService; }

namespace ostrevane::bridge
{

/** Runs one "fs." method on the file service and returns its bridge result.

    Parameters are read as request texts (textOfRequestValue), missing ones as "";
    "expectedBytes" and "offset" as 64-bit integers, -1 when missing or null.

    - "fs.writeFileAtomic" takes its bytes from "base64" (RFC 4648) when params has
      that key, whatever its value, else the UTF-8 bytes of "contents"; base64 that does
      not decode answers the plain text "error: invalid base64 payload for fs.writeFileAtomic".
    - The dialogs and "fs.revealInFinder" (isFileServiceWindowMethod) are not run here:
      they answer void, and the caller handles them on the message thread.
    - Any other unknown verb answers "error: unknown fs method: " + method.

    Runs on the "localIo" lane ("network" for the two transfers); never throws.
*/
juce::var dispatchFileServiceCommand (services::FileService& service, const juce::String& method, const juce::var& params);

/** "fs.chooseDirectory", "fs.chooseProjectFile", "fs.saveFileDialog" and "fs.revealInFinder". */
bool isFileServiceWindowMethod (const juce::String& method);

/** The folder "fs.revealInFinder" may show for a path: the path's folder (its parent
    for a file), links resolved, when it exists and lies in the home folder or an
    allowed root of the file service. Otherwise the refusal: "missing" or "outside
    the user's folders". */
struct RevealTarget
{
    juce::File folder;
    juce::String refusal;
};

RevealTarget findRevealTarget (const juce::String& path, const services::FileService& files, const juce::File& home);

/** A 64-bit integer parameter; -1 when missing or null. */
juce::int64 int64Parameter (const juce::var& params, const juce::Identifier& name);

} // namespace ostrevane::bridge
