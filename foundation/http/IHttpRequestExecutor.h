#pragma once
// The single libcurl multi driver of the module. The manager owns the one
// instance (made by CreateHttpRequestExecutor); HTTP channels and file
// transfers register their transfers with it through FindHttpRequestExecutor.

#include <stdint.h>
#include "foundation/util/DescriptorSet.h"

#include <memory>

namespace ipcam
{

// Filled by IHttpRequestExecutor::GetStatistics. Slot indices are 0-based;
// request ids are index + 1. With no occupied slot: inUse 0, low == size, high 0.
struct SRequestExecutorStats
{
    uint32_t active;     // occupied slots (running count)
    uint32_t maxActive;  // highest active count ever seen
    uint32_t inUse;      // occupied slots counted in the table
    uint32_t low;        // lowest occupied slot index
    uint32_t high;       // highest occupied slot index
    uint32_t size;       // slots in the table
    uint32_t limit;      // slot limit
};

class IHttpRequestExecutor
{
public:
    virtual ~IHttpRequestExecutor() {}

    // Moves the transfers forward and posts one completion per finished
    // transfer to the delayed executor. Always returns false. The sets are
    // what the last wait found ready: the transfers whose sockets are in
    // them, and those whose timer is due, move on. Without sets (all null)
    // every transfer is driven.
    virtual bool Perform(const CDescriptorSet* readSet, const CDescriptorSet* writeSet,
                         const CDescriptorSet* exceptSet) = 0;
    bool Perform() { return Perform(nullptr, nullptr, nullptr); }

    // Adds the transfers' descriptors; returns the highest descriptor added,
    // or -1 (sets untouched when nothing is active).
    virtual int FdSet(CDescriptorSet* readSet, CDescriptorSet* writeSet, CDescriptorSet* exceptSet) = 0;

    // Calls Perform and returns its result.
    virtual bool Process() = 0;

    // initialSlots (raised to 16 when below) is the first table growth;
    // maxSlots the slot limit. Defaults: 64 and 4096.
    virtual void SetLimits(uint32_t initialSlots, uint32_t maxSlots) = 0;

    virtual void GetStatistics(SRequestExecutorStats& out) = 0;

    // How long the loop may wait before Perform must run again, in
    // milliseconds (0: at once); -1 when the transfers have no such wish.
    virtual long GetTimeoutMs() { return -1; }
};

class CCurlHttpRequestExe;

// Makes the module's executor and installs it as the one that
// FindHttpRequestExecutor returns, until it is destroyed. The kind text is not
// examined (the manager passes "curl").
std::unique_ptr<IHttpRequestExecutor> CreateHttpRequestExecutor(const char* kind);

// The installed executor as the libcurl implementation. Throws
// std::runtime_error when none exists and std::bad_cast when the installed
// executor is another implementation.
CCurlHttpRequestExe& FindHttpRequestExecutor();

// Installs the executor that FindHttpRequestExecutor returns (null uninstalls).
// CreateHttpRequestExecutor calls it; the executor's destructor uninstalls
// itself. Tests and the manager may use it to install one explicitly.
void SetHttpRequestExecutor(IHttpRequestExecutor* executor);

} // namespace ipcam
