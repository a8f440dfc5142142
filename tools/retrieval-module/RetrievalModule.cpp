// The test build's side of the retrieval seam: Load attaches a gap-operation
// manager with the test host service and the file persistence, before Open
// creates any camera device.

#include "FilePersistence.h"
#include "TestRimvaultHost.h"

#include "foundation/sched/DelayedExecutor.h"
#include "foundation/util/Log.h"
#include "plugin/Corvane3.h"
#include "plugin/RetrievalAttach.h"
#include "recordings/CRimvault.h"

#include <memory>

namespace
{
const char kStateFile[] = "corvane3-rimvault.txt";
}

void AttachRetrieval(Corvane3& plugin)
{
    std::unique_ptr<CTestRimvaultHost> host(new CTestRimvaultHost());
    std::unique_ptr<CFilePersistence> persistence(new CFilePersistence(kStateFile));
    std::unique_ptr<ipcam::CRimvault> manager(
        new ipcam::CRimvault(host.get(), persistence.get(), &plugin, &ipcam::GetDelayedExecutor()));
    LogMessage(::LogInfo, "Test build: camera-card retrieval is on (gap-operation manager attached, state in %s).",
               kStateFile);
    plugin.AttachRimvault(std::move(host), std::move(persistence), std::move(manager));
}
