#include "bridge/commands/FileServiceCommands.h"

#include "bridge/BridgeMessages.h"
#include "services/Base64Text.h"
#include "services/FileService.h"

#include <functional>
#include <unordered_map>

namespace ostrevane::bridge
{

namespace
{
    juce::String text (const juce::var& params, const char* name)
    {
        return textOfRequestValue (params.getProperty (name, {}));
    }

    juce::var writeFileAtomic (FileService& service, const juce::var& params)
    {
        juce::MemoryBlock bytes;
        auto* object = params.getDynamicObject();

        if (object != nullptr && object->hasProperty ("base64"))
        {
            if (! base64::decodeRfc4648 (text (params, "base64"), bytes))
                return "error: invalid base64 payload for fs.writeFileAtomic";
        }
        else
        {
            const auto contents = text (params, "contents");
            bytes.append (contents.toRawUTF8(), contents.getNumBytesAsUTF8());
        }

        return service.writeFileAtomic (text (params, "path"), bytes, text (params, "sha256"));
    }

    using Handler = std::function<juce::var (FileService&, const juce::var&)>;

    const std::unordered_map<juce::String, Handler>& handlers()
    {
        static const std::unordered_map<juce::String, Handler> table {
            { "fs.getSessionsDir",   [] (FileService& s, const juce::var&)   { return s.getSessionsDirAnswer(); } },
            { "fs.getAppDataDir",    [] (FileService& s, const juce::var&)   { return s.getAppDataDirAnswer(); } },
            { "fs.getAppSupportDir", [] (FileService& s, const juce::var&)   { return s.getAppSupportDirAnswer(); } },
            { "fs.ensureDir",        [] (FileService& s, const juce::var& p) { return s.ensureDir (text (p, "path")); } },
            { "fs.readFile",         [] (FileService& s, const juce::var& p) { return s.readFile (text (p, "path")); } },
            { "fs.writeFile",        [] (FileService& s, const juce::var& p) { return s.writeFile (text (p, "path"), text (p, "contents")); } },
            { "fs.deleteFile",       [] (FileService& s, const juce::var& p) { return s.deleteFile (text (p, "path")); } },
            { "fs.listDir",          [] (FileService& s, const juce::var& p) { return s.listDir (text (p, "path")); } },
            { "fs.fileExists",       [] (FileService& s, const juce::var& p) { return s.fileExists (text (p, "path")); } },
            { "fs.copyFile",         [] (FileService& s, const juce::var& p) { return s.copyFile (text (p, "sourcePath"), text (p, "destPath")); } },
            { "fs.renameFile",       [] (FileService& s, const juce::var& p) { return s.renameFile (text (p, "sourcePath"), text (p, "destPath")); } },
            { "fs.copyFileIfDifferent", [] (FileService& s, const juce::var& p) { return s.copyFileIfDifferent (text (p, "sourcePath"), text (p, "destPath")); } },
            { "fs.readFileBase64",   [] (FileService& s, const juce::var& p) { return s.readFileBase64 (text (p, "path")); } },
            { "fs.writeFileBase64",  [] (FileService& s, const juce::var& p) { return s.writeFileBase64 (text (p, "path"), text (p, "base64")); } },
            { "fs.writeFileAtomic",  [] (FileService& s, const juce::var& p) { return writeFileAtomic (s, p); } },
            { "fs.beginAtomicWrite", [] (FileService& s, const juce::var& p)
                { return s.beginAtomicWrite (text (p, "path"), int64Parameter (p, "expectedBytes"), text (p, "sha256")); } },
            { "fs.appendAtomicWriteChunk", [] (FileService& s, const juce::var& p)
                { return s.appendAtomicWriteChunk (text (p, "writeId"), int64Parameter (p, "offset"), text (p, "base64")); } },
            { "fs.commitAtomicWrite", [] (FileService& s, const juce::var& p) { return s.commitAtomicWrite (text (p, "writeId")); } },
            { "fs.abortAtomicWrite",  [] (FileService& s, const juce::var& p) { return s.abortAtomicWrite (text (p, "writeId")); } },
            { "fs.downloadFile",      [] (FileService& s, const juce::var& p) { return s.downloadFile (text (p, "url"), text (p, "destPath")); } },
            { "fs.uploadFile",        [] (FileService& s, const juce::var& p)
                {
                    const auto type = p.getProperty ("contentType", {});
                    return s.uploadFile (text (p, "localPath"), text (p, "url"),
                                         type.isVoid() ? juce::String ("application/octet-stream") : textOfRequestValue (type));
                } },
        };

        return table;
    }
} // namespace

bool isFileServiceWindowMethod (const juce::String& method)
{
    return method == "fs.chooseDirectory" || method == "fs.chooseProjectFile"
        || method == "fs.saveFileDialog" || method == "fs.revealInFinder";
}

juce::int64 int64Parameter (const juce::var& params, const juce::Identifier& name)
{
    const auto value = params.getProperty (name, {});
    return value.isVoid() || value.isUndefined() ? (juce::int64) -1 : (juce::int64) value;
}

juce::var dispatchFileServiceCommand (FileService& service, const juce::String& method, const juce::var& params)
{
    if (isFileServiceWindowMethod (method))
        return {};

    const auto& table = handlers();

    if (auto found = table.find (method); found != table.end())
        return found->second (service, params);

    return "error: unknown fs method: " + method;
}

} // namespace ostrevane::bridge
