// The module's entry points. Only these seven leave the shared library
// (exports.map); no exception crosses them.

#include "foundation/util/Log.h"
#include "plugin/Corvane3.h"
#include "plugin/RetrievalAttach.h"
#include "plugin/host/HostBoundary.h"
#include "plugin/ipManager.h"
#include "plugin/ipPluginInstance.h"

#include <atomic>
#include <exception>

// Turns the host's C calls into work on one heap-allocated manager, held in an atomic pointer that
// the entry points share. Load creates it, Open starts it, Read lends the calling thread to its
// loop, Write and IOCTL pass it on with their requests, Close ends the loop and Unload destroys
// it. Without a manager, Open, Close and Read return 0 and do nothing.
#define C3_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
std::atomic<ipManager*> g_manager{nullptr};

// Runs inside the callers' catch handlers, so it needs its own try: an exception thrown while
// logging would otherwise leave the entry point.
void LogEntryFailure(const char* entry, const char* what)
{
    try
    {
        LogMessage(LogSevere, "%s failed: %s", entry, what);
    }
    catch (...)
    {
    }
}

void LogReadExit(const char* what)
{
    try
    {
        LogMessage(LogSevere, "Plug-in Read thread exiting due to %s", what);
    }
    catch (...)
    {
    }
}
} // namespace

C3_EXPORT int Load(SHostInfo* info, SPluginInfo* plugin)
{
    try
    {
        // The callback and log sink come first, so they are set before the steps below can fail
        // and log.
        SetHostCallback(info != nullptr ? info->m_callback : nullptr);
        InstallHostLogSink();
        ipPluginInstance* instance = GetPluginInstance();
        if (plugin != nullptr)
        {
            plugin->m_pluginId = instance->GetPluginId();
            plugin->m_loadWord3 = instance->GetLoadWord3();
            plugin->m_loadWord4 = instance->GetLoadWord4();
            plugin->m_loadWord5 = kPluginInfoWord5;
            plugin->m_loadWord6 = instance->GetLoadWord6();
            plugin->m_word54 = kPluginInfoWord54;
        }
        ipManager* manager = new ipManager();
        // The new manager is fully built before the swap, so a throwing constructor leaves the
        // previous one in place. A repeated Load deletes the manager it replaces.
        delete g_manager.exchange(manager);
        // The lookup reads the pointer at each call instead of capturing it, so it follows a
        // replaced manager and yields null when there is none.
        SetPluginDeviceLookup([](uint32_t number) -> ipDevice* {
            ipManager* current = g_manager.load();
            return current != nullptr ? current->GetDevice(number) : nullptr;
        });
        AttachRetrieval(GetCorvane3());
    }
    catch (const std::exception& ex)
    {
        LogEntryFailure("Load", ex.what());
    }
    catch (...)
    {
        LogEntryFailure("Load", "unknown exception");
    }
    // A failed Load also returns 0; the log entry is what tells it apart.
    return 0;
}

C3_EXPORT int Unload()
{
    try
    {
        // The lookup is removed before the manager it would reach is deleted.
        SetPluginDeviceLookup(nullptr);
        delete g_manager.exchange(nullptr);
        GetPluginInstance()->ReleaseResources();
    }
    catch (const std::exception& ex)
    {
        LogEntryFailure("Unload", ex.what());
    }
    catch (...)
    {
        LogEntryFailure("Unload", "unknown exception");
    }
    return 0;
}

C3_EXPORT int Open()
{
    try
    {
        if (ipManager* manager = g_manager.load())
            manager->Start();
    }
    catch (const std::exception& ex)
    {
        LogEntryFailure("Open", ex.what());
    }
    catch (...)
    {
        LogEntryFailure("Open", "unknown exception");
    }
    return 0;
}

C3_EXPORT int Close()
{
    try
    {
        if (ipManager* manager = g_manager.load())
            manager->Stop();
    }
    catch (const std::exception& ex)
    {
        LogEntryFailure("Close", ex.what());
    }
    catch (...)
    {
        LogEntryFailure("Close", "unknown exception");
    }
    return 0;
}

C3_EXPORT int Read()
{
    // Loaded once for the whole run, so this manager must outlive the loop: Read has to return
    // before Unload or another Load deletes it.
    ipManager* manager = g_manager.load();
    if (manager == nullptr)
        return 0;
    try
    {
        manager->Run();
        LogMessage(LogRoutine, "Plug-in Read thread exiting.");
    }
    catch (const std::exception& ex)
    {
        LogReadExit(ex.what());
    }
    catch (...)
    {
        LogReadExit("unknown exception");
    }
    return 0;
}

C3_EXPORT int Write(SWriteRequest* request, SWriteResult* result)
{
    try
    {
        // The admission result goes back to the host unchanged; an exception becomes 0 without a
        // log entry.
        return AdmitWrite(g_manager.load(), request, result);
    }
    catch (...)
    {
        return 0;
    }
}

C3_EXPORT int IOCTL(SIoctlRequest* request, SIoctlResult* result)
{
    try
    {
        return AdmitIoctl(g_manager.load(), request, result);
    }
    catch (...)
    {
        return 0;
    }
}
