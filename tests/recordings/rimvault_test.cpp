// The gap-operation manager: operations made on reconnection, serial and
// parallel starts, disk space, retries and their limit, devices going away,
// persistence and its failures, and destruction with tasks pending.

#include "RetrievalTestKit.h"

#include "foundation/util/Log.h"
#include "foundation/util/TimeUtil.h"
#include "recordings/CRimvault.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/uuid/nil_generator.hpp>

#include <algorithm>
#include <fstream>

using namespace rvtest;
using ipcam::CRimvault;
using State = RimvaultOperationState;

namespace
{

// Nanoseconds, like the other times given to the manager. Tests place events as offsets from this
// fixed instant, so expected gap bounds can be worked out exactly.
const int64_t T0 = 1700000000 * kSecond;

// Fixture with one manager wired to test doubles and a hand-driven clock. A test sends notices or
// protocol results straight to the manager, then calls Run() to let the scheduled queue passes and
// retry delays happen. Between the two, an operation can be seen still Queued or in RetryWait.
class RimvaultTest : public ::testing::Test
{
protected:
    RimvaultTest() { Make(); }

    // The new manager is built before reset() destroys the old one. A test that prepares stored
    // state therefore calls manager.reset() first. Otherwise the old destructor would save over
    // that state after the new manager had loaded it.
    void Make() { manager.reset(new CRimvault(&host, &store, &plugin, &clock)); }

    CDeviceDouble& Registered(uint32_t number)
    {
        // The double has to exist before RegisterDevice, which refuses a number the plug-in does
        // not know. Callers keep the returned reference while adding further devices, so Add must
        // hand out addresses that stay valid.
        CDeviceDouble& device = plugin.Add(number);
        EXPECT_TRUE(manager->RegisterDevice(kPluginType, number));
        return device;
    }
    // State 2 reports a lost connection and state 1 an established one.
    void Notice(uint32_t device, int state, int64_t t) { manager->OnDeviceConnectionChanged(Key(device), state, t); }
    // A registered, connected device with one operation for a gap.
    std::shared_ptr<ipcam::SRetrieveOperation> Gap(uint32_t device, int64_t lost = T0, int64_t back = T0 + 60 * kSecond)
    {
        // The loss leaves a disconnect record and the return turns it into an operation, appended
        // last, which is why back() is the new one. The device must be registered already, or no
        // operation is made and back() may be called on an empty list. If a loss is already on
        // record, that earlier time is used instead of the one passed here.
        Notice(device, 2, lost);
        Notice(device, 1, back);
        return manager->Operations().back();
    }
    void Run(int64_t ms = 0)
    {
        // With the default of 0 the clock stands still and only tasks that are already due run,
        // which is enough for a first queue pass. Retry delays need 30000 ms.
        clock.AdvanceMs(ms);
        clock.RunAllDue();
    }
    bool HostSaid(const std::string& text) const
    {
        // Compares the whole line, so wording, spelling and the final full stop must match the
        // manager's text exactly. Has() below looks for a part of a line instead.
        return std::find(host.info.begin(), host.info.end(), text) != host.info.end();
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& text)
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    ipcam::CManualClockExecutor clock;
    CHost host;
    CPersistence store;
    CPlugIn plugin;
    // Declared last so that it is destroyed first: its destructor still saves through the store,
    // logs to the host and drops its tasks from the clock.
    std::unique_ptr<CRimvault> manager;
};

// ---------------------------------------------------------------------------
// Creation.

TEST_F(RimvaultTest, AReconnectionMakesOneOperationForTheTimeAway)
{
    CDeviceDouble& device = Registered(3);
    EXPECT_FALSE(manager->RegisterDevice(kPluginType, 3)); // once
    EXPECT_FALSE(manager->RegisterDevice(kPluginType + 1, 4));
    EXPECT_FALSE(manager->RegisterDevice(kPluginType, 9)); // no such device
    // The vector is compared whole, so the refused second registration must not have added a line
    // of its own.
    EXPECT_EQ(device.logs, std::vector<std::string>{"50 Rimvault - device is recording"});

    Notice(3, 1, T0 - kSecond);
    EXPECT_TRUE(manager->Operations().empty()); // connected, nothing missed
    Notice(3, 2, T0);
    Notice(3, 2, T0 + 20 * kSecond); // the earlier loss stays
    ASSERT_EQ(manager->DisconnectRecords().size(), 1u);
    // A loss is dated back, here by 10 seconds, so the record reads T0 - 10 s. The second loss
    // notice at T0 + 20 s did not replace it, which would have shortened the gap.
    EXPECT_EQ(manager->DisconnectRecords()[0].m_timeNs, T0 - CRimvault::kLossBackdateNs);
    EXPECT_TRUE(manager->Operations().empty());

    Notice(3, 1, T0 + 60 * kSecond);
    ASSERT_EQ(manager->Operations().size(), 1u);
    const auto op = manager->Operations()[0];
    EXPECT_EQ(op->m_deviceId, 3u);
    // The gap takes its start from the record, back-dating included, and its end from the
    // reconnection notice: T0 - 10 s to T0 + 60 s, 70 seconds in all.
    EXPECT_EQ(op->m_gapStartNs, T0 - 10 * kSecond);
    EXPECT_EQ(op->m_gapEndNs, T0 + 60 * kSecond);
    // The notice only queues the operation. Starting it is left to a pass on the executor, so
    // nothing has been asked of the device yet.
    EXPECT_EQ(op->m_state, State::Queued);
    EXPECT_EQ(op->m_retryDelayNs, 30000000000LL);
    EXPECT_EQ(op->m_id.version(), boost::uuids::uuid::version_random_number_based);
    EXPECT_TRUE(manager->DisconnectRecords().empty());
    EXPECT_TRUE(HostSaid("Rimvault - operation starting."));
    EXPECT_TRUE(Has(device.logs, "50 Rimvault - operation " + Id(op->m_id) + " for gap start time " +
                                     FormatTimeText(T0 - 10 * kSecond) + " gap end time " +
                                     FormatTimeText(T0 + 60 * kSecond) + " was created"));
    // Saved as soon as it is created, before any attempt, so a restart at this point would not
    // lose the gap.
    EXPECT_EQ(store.storedOperations.size(), 1u);

    Run();
    EXPECT_EQ(op->m_state, State::Running);
    EXPECT_EQ(device.calls, std::vector<std::string>{"start " + Id(op->m_id)});
    EXPECT_TRUE(Has(device.logs, "operation " + Id(op->m_id) + " for gap " + FormatTimeText(op->m_gapStartNs) +
                                     " to " + FormatTimeText(op->m_gapEndNs) + " is starting"));
}

TEST_F(RimvaultTest, NoticesOfAnUnregisteredDeviceChangeNothing)
{
    // Known to the plug-in but never registered with the manager, so this shows that registration
    // is what counts.
    plugin.Add(5);
    const int saves = store.saves;
    Notice(5, 2, T0);
    Notice(5, 1, T0 + kSecond);
    manager->OnDeviceDisabled(5);
    EXPECT_TRUE(manager->DisconnectRecords().empty());
    EXPECT_TRUE(manager->Operations().empty());
    EXPECT_EQ(store.saves, saves);
}

// ---------------------------------------------------------------------------
// Queue passes.

TEST_F(RimvaultTest, SerialModeRunsOneOperationAtATime)
{
    CDeviceDouble& a = Registered(1);
    CDeviceDouble& b = Registered(2);
    const auto first = Gap(1);
    const auto second = Gap(2);
    // No limit has been set, so this is the default serial mode: both operations are startable,
    // and the pass takes the one queued first.
    Run();
    EXPECT_EQ(first->m_state, State::Running);
    EXPECT_EQ(second->m_state, State::Queued);
    EXPECT_TRUE(b.started.empty());
    manager->OnOperationCompleted(first);
    Run(1000);
    EXPECT_EQ(second->m_state, State::Running);
    EXPECT_EQ(a.started.size(), 1u);
    // Device 1 is already connected and has no record, so this notice makes no operation. It still
    // triggers a queue pass, which finds the second operation running and says so.
    Notice(1, 1, T0 + 90 * kSecond); // a pass while the second runs
    Run();
    EXPECT_TRUE(HostSaid("Rimvault - operation " + Id(second->m_id) + " is running."));

    // Nothing startable: device 2 is away again with its operation running.
    Notice(2, 2, T0 + 100 * kSecond);
    // After 30 seconds the retry delay is over, but the device is still disconnected, so the pass
    // has an operation in its list and none it can start.
    manager->OnOperationFailed(second, "GetRecordingList", 404);
    Run(30000);
    EXPECT_TRUE(HostSaid("Rimvault - there are no operations in the queue in a runanble state."));
}

TEST_F(RimvaultTest, ParallelPassStartsTheFirstOperationOfEachDeviceUpToTheLimit)
{
    manager->SetMaxParallelDevices(2);
    for (uint32_t d : {1u, 2u, 3u})
        Registered(d);
    const auto a1 = Gap(1);
    Notice(1, 2, T0 + 100 * kSecond);
    // The loss was already noted one line above, so the one inside Gap() changes nothing. Device 1
    // now has two operations, queued ahead of those of devices 2 and 3.
    const auto a2 = Gap(1, T0 + 100 * kSecond, T0 + 200 * kSecond);
    const auto b = Gap(2);
    const auto c = Gap(3);
    // The pass goes through a1, a2, b, c with a limit of 2. It starts a1, skips a2 because device
    // 1 is taken, starts b and then has no place left for c. The skipped a2 does not use up a
    // place.
    Run();
    EXPECT_EQ(a1->m_state, State::Running);
    EXPECT_EQ(a2->m_state, State::Queued);
    EXPECT_EQ(b->m_state, State::Running);
    EXPECT_EQ(c->m_state, State::Queued);
    // The line naming the running operation belongs to serial mode. With a higher limit, a running
    // operation is no reason to end the pass.
    EXPECT_FALSE(HostSaid("Rimvault - operation " + Id(a1->m_id) + " is running."));
    manager->OnOperationCompleted(b);
    Run(1000);
    EXPECT_EQ(a2->m_state, State::Queued); // device 1 is busy
    // The place freed by device 2 goes to c although a2 was queued earlier, so a busy device does
    // not block the ones behind it.
    EXPECT_EQ(c->m_state, State::Running);
}

TEST_F(RimvaultTest, LimitsAndTheirLogLines)
{
    // These values bring no log line. One device at a time and two attempts are also how the
    // manager behaves in the tests that set neither.
    manager->SetMaxParallelDevices(1);
    manager->SetMaxAttempts(2);
    EXPECT_TRUE(host.errors.empty());
    // Zero means no practical limit and reads back as the largest 16-bit value.
    manager->SetMaxParallelDevices(0);
    EXPECT_EQ(manager->GetMaxParallelDevices(), 65535);
    // 0x10003 is 65539. Only the low 16 bits are kept, which leaves 3, and the log line reports
    // the kept value rather than the argument.
    manager->SetMaxParallelDevices(0x10003);
    EXPECT_EQ(manager->GetMaxParallelDevices(), 3);
    manager->SetMaxAttempts(5);
    EXPECT_EQ(host.errors, (std::vector<std::string>{"Rimvault - allowing up to 65535 devices to run in parallel.",
                                                     "Rimvault - allowing up to 3 devices to run in parallel.",
                                                     "Rimvault - setting max attempt to 5"}));
}

// ---------------------------------------------------------------------------
// Attempts.

TEST_F(RimvaultTest, AFailureIsRetriedAfterTheDelayUntilTheLimit)
{
    CDeviceDouble& device = Registered(1);
    const auto op = Gap(1);
    Run();
    manager->OnOperationFailed(op, "GetRecordingList", 404);
    EXPECT_EQ(op->m_state, State::RetryWait);
    EXPECT_EQ(op->m_attempts, 1u);
    EXPECT_TRUE(Has(device.logs, "50 Rimvault - operation " + Id(op->m_id) + " operation " + Id(op->m_id) +
                                     " failed with error 404 attempting to GetRecordingList. Attempt number 1 failed."
                                     " The operation will be retried."));
    EXPECT_TRUE(manager->IsRetryPending(1));
    EXPECT_FALSE(Has(host.calls, "all completed")); // a delay is pending
    // One millisecond short of the 30-second delay nothing may move. The next millisecond
    // completes it and the second attempt starts in the same Run().
    Run(29999);
    EXPECT_EQ(op->m_state, State::RetryWait);
    Run(1);
    EXPECT_EQ(op->m_state, State::Running);
    EXPECT_EQ(device.started.size(), 2u);

    // This is the second failure, and with the limit at 2 the operation is removed instead of
    // waiting again. It was the last one, so the host now hears that all are completed, exactly
    // once, even though this one failed.
    manager->OnOperationFailed(op, "RequestDownloadUrl", 28);
    EXPECT_TRUE(Has(device.logs, "75 Rimvault - operation " + Id(op->m_id) + " operation " + Id(op->m_id) +
                                     " failed with error 28 attempting to RequestDownloadUrl. Retry limit has been "
                                     "exceeded. This operation has failed."));
    EXPECT_TRUE(manager->Operations().empty());
    // The test's shared pointer keeps the object alive after the manager has dropped it, so the
    // final state can still be read.
    EXPECT_EQ(op->m_state, State::Removed);
    EXPECT_TRUE(HostSaid("Rimvault - all operations completed."));
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "all completed"), 1);
    EXPECT_TRUE(store.storedOperations.empty());

    // A failure of an operation that does not run changes nothing.
    const int saves = store.saves;
    // Late results can arrive through such a pointer. The state is no longer Running, so both
    // calls return without saving.
    manager->OnOperationFailed(op, "x", 1);
    manager->OnOperationCompleted(op);
    EXPECT_EQ(store.saves, saves);
}

TEST_F(RimvaultTest, ADownloadedFileResetsTheAttempts)
{
    Registered(1);
    const auto op = Gap(1);
    // Four failures would be twice the limit of 2. Each downloaded file sets the count back to 0,
    // so every failure counts as attempt 1 and leads to another retry. Only attempts without
    // progress add up.
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        Run(30000);
        ASSERT_EQ(op->m_state, State::Running) << attempt;
        manager->OnRecordingDownloaded(op, SRecordingConversionRequest());
        EXPECT_EQ(op->m_attempts, 0u);
        manager->OnOperationFailed(op, "download recording x", 23);
    }
    EXPECT_EQ(op->m_state, State::RetryWait);
    // Each downloaded recording was also passed on to the host for conversion, once per round.
    EXPECT_EQ(host.conversions.size(), 4u);
}

TEST_F(RimvaultTest, OtherWaitingOperationsOfTheDeviceGetTheirRetryWhenTheFailedOneIsOut)
{
    Registered(1);
    // With a limit of 1 the first failure already removes the operation, so no retry of its own is
    // left to set a delay for the device.
    manager->SetMaxAttempts(1);
    const auto first = Gap(1);
    Notice(1, 2, T0 + 100 * kSecond);
    const auto second = Gap(1, T0 + 100 * kSecond, T0 + 200 * kSecond);
    Run();
    ASSERT_EQ(first->m_state, State::Running);
    second->m_attempts = 0;
    manager->OnOperationFailed(first, "GetRecordingList", 500);
    EXPECT_EQ(manager->Operations().size(), 1u); // the first is out
    // The second operation has not run, yet it moves from the queue to RetryWait. The delay
    // belongs to the device: one that has just failed is left alone for 30 seconds, whichever
    // operation comes next.
    EXPECT_EQ(second->m_state, State::RetryWait);
    EXPECT_TRUE(manager->IsRetryPending(1));
    Run(30000);
    EXPECT_EQ(second->m_state, State::Running);
}

TEST_F(RimvaultTest, AReconnectionQueuesWaitingOperationsAtOnce)
{
    Registered(1);
    const auto op = Gap(1);
    Run();
    manager->OnOperationFailed(op, "GetRecordingList", 404);
    // A loss and a return during the retry delay. The return makes a second operation for the new
    // gap and also puts the waiting one back in the queue, since the device is known to be
    // reachable again.
    Notice(1, 2, T0 + 100 * kSecond);
    Notice(1, 1, T0 + 110 * kSecond);
    EXPECT_EQ(op->m_state, State::Queued);
    EXPECT_EQ(manager->Operations().size(), 2u);
    Run(1000);
    EXPECT_EQ(op->m_state, State::Running);
    Run(30000); // the delay finds nothing to release
    // The failure's 30 seconds end while the operation is already running. The delay must act only
    // on operations in RetryWait, or it would disturb this attempt.
    EXPECT_EQ(op->m_state, State::Running);
}

// ---------------------------------------------------------------------------
// Disk space.

TEST_F(RimvaultTest, DiskSpaceRequestsAndRefusal)
{
    CDeviceDouble& device = Registered(1);
    const auto op = Gap(1);
    Run();
    manager->RequestDiskSpace(op->m_id, 600);
    // The host is asked for 512 although 600 was requested, while the device log below still names
    // the requested 600.
    EXPECT_EQ(host.calls.back(), "reserve " + Id(op->m_id) + " 512");
    EXPECT_TRUE(Has(device.logs, "25 Rimvault - requesting disk space reservation of 600 GB for operation " +
                                     Id(op->m_id) + "."));
    // Operation ids are random UUIDs, so the nil id matches none of them.
    manager->RequestDiskSpace(boost::uuids::nil_uuid(), 1);
    EXPECT_EQ(host.errors.back(), "Rimvault - operation 00000000-0000-0000-0000-000000000000 not found.");

    // A refusal is handled as a failed attempt with error code 0, so it counts towards the limit
    // and gets the usual retry delay.
    manager->OnDiskSpaceRefused(op->m_id);
    EXPECT_TRUE(Has(device.logs, "25 Rimvault - unable to reserve disk space for operation " + Id(op->m_id)));
    EXPECT_TRUE(Has(device.logs, "50 Rimvault - operation " + Id(op->m_id) + " operation " + Id(op->m_id) +
                                     " failed with error 0 attempting to reserving disk space. Attempt number 1 "
                                     "failed. The operation will be retried."));
    EXPECT_EQ(op->m_state, State::RetryWait);
    const size_t logs = device.logs.size();
    // If this repeated refusal were counted, it would be the second attempt and would remove the
    // operation. The check for Running prevents that.
    manager->OnDiskSpaceRefused(op->m_id); // not running any more
    EXPECT_EQ(device.logs.size(), logs);
}

TEST_F(RimvaultTest, AReservationIsTakenOnlyByARunningOperationThatWaitsForIt)
{
    // A random name keeps test runs apart. The download directory lies two levels below a root
    // that does not exist yet, so the manager has to create the missing parents too.
    boost::filesystem::path root = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path();
    const std::string tmp = (root / "tmp" / "deep").string();
    const std::string out = (root / "out").string();
    CDeviceDouble& device = Registered(1);
    const auto op = Gap(1);
    Run();

    // Not waiting yet: given back at once.
    manager->OnDiskSpaceReserved(op->m_id, tmp, out);
    // The host has already set the space aside, so an answer that cannot be used must be released
    // or the space would stay reserved. The same holds for the unknown id below.
    EXPECT_EQ(host.calls.back(), "release " + Id(op->m_id) + " the operation does not wait for disk space");
    manager->OnDiskSpaceReserved(boost::uuids::nil_uuid(), tmp, out);
    EXPECT_EQ(host.calls.back(), "release 00000000-0000-0000-0000-000000000000 no such operation");

    // Only after this request does the operation accept a reservation. Accepting it creates the
    // download directory, stores both paths and tells the device to download.
    manager->RequestDiskSpace(op->m_id, 1);
    manager->OnDiskSpaceReserved(op->m_id, tmp, out);
    EXPECT_TRUE(op->m_diskReserved);
    EXPECT_TRUE(boost::filesystem::is_directory(tmp));
    EXPECT_EQ(op->m_downloadDirectory, tmp);
    EXPECT_EQ(op->m_outputDirectory, out);
    EXPECT_EQ(device.calls.back(), "download " + Id(op->m_id));
    EXPECT_TRUE(Has(device.logs, "25 Rimvault - download recordings in gap from " + FormatTimeText(op->m_gapStartNs)));

    // A repeated answer changes nothing: one download chain.
    const size_t calls = device.calls.size();
    const size_t hostCalls = host.calls.size();
    // The operation already holds its space. It must neither start a second download nor release
    // the reservation the first download is using.
    manager->OnDiskSpaceReserved(op->m_id, tmp, out);
    EXPECT_EQ(device.calls.size(), calls);
    EXPECT_EQ(host.calls.size(), hostCalls);

    // Completion gives the reservation back to the host, with the outcome as the reason.
    manager->OnOperationCompleted(op);
    EXPECT_TRUE(Has(host.calls, "release " + Id(op->m_id) + " completed successfully"));
    EXPECT_TRUE(Has(device.logs, "50 Rimvault - operation " + Id(op->m_id) + " completed successfully"));
    boost::filesystem::remove_all(root);
}

TEST_F(RimvaultTest, UnusableDirectoriesFailTheAttempt)
{
    boost::filesystem::path root = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path();
    boost::filesystem::create_directories(root);
    // A regular file where a directory is wanted makes creation fail in the last two cases,
    // without relying on permissions.
    std::ofstream((root / "file").string()) << "x";
    struct SCase
    {
        std::string tmp;
        std::string out;
        int code;
    };
    // The first four are refused for their text alone: a relative path, a ".." part in either
    // path, even where the path is absolute, and an empty one. The last two pass that check and
    // fail on disk, one because a parent is a file and one because the target itself is a file.
    const SCase cases[] = {
        {"relative/dir", "/out", CRimvault::kRefusedDirectories},
        {(root / "a" / ".." / "b").string(), "/out", CRimvault::kRefusedDirectories},
        {(root / "a").string(), "/x/../out", CRimvault::kRefusedDirectories},
        {"", "/out", CRimvault::kRefusedDirectories},
        {(root / "file" / "sub").string(), "/out", CRimvault::kDirectoryNotCreated},
        {(root / "file").string(), "/out", CRimvault::kDirectoryNotCreated},
    };
    CDeviceDouble& device = Registered(1);
    for (const SCase& c : cases)
    {
        // The previous case ended with its operation removed, so each round needs a fresh loss and
        // return to get a new one.
        Notice(1, 2, T0);
        const auto op = Gap(1);
        // With one attempt allowed, a failure shows at once as Removed and no retry delay carries
        // over into the next case.
        manager->SetMaxAttempts(1);
        Run();
        ASSERT_EQ(op->m_state, State::Running) << c.tmp;
        manager->RequestDiskSpace(op->m_id, 1);
        manager->OnDiskSpaceReserved(op->m_id, c.tmp, c.out);
        EXPECT_EQ(op->m_state, State::Removed) << c.tmp;
        EXPECT_TRUE(Has(device.logs, "failed with error " + std::to_string(c.code))) << c.tmp;
        // The reservation was made for this attempt, so it goes back to the host even though its
        // directories could not be used.
        EXPECT_TRUE(Has(host.calls, "release " + Id(op->m_id))) << c.tmp;
    }
    // Boost prints an error code as category and value; 20 in the system category is ENOTDIR on
    // Linux, from the parent that is a file. The inner double quotes are the ones Boost puts
    // around a path written to a stream.
    EXPECT_TRUE(Has(device.logs, "75 Rimvault - error 'system:20' trying to create directory '\"" +
                                     (root / "file" / "sub").string() + "\"'"));
    boost::filesystem::remove_all(root);
}

// ---------------------------------------------------------------------------
// Devices going away.

TEST_F(RimvaultTest, ADisabledDeviceEndsItsRunningAttempt)
{
    CDeviceDouble& device = Registered(1);
    const auto op = Gap(1);
    Run();
    manager->RequestDiskSpace(op->m_id, 1);
    // Set directly to stand for an accepted reservation, which spares the test real directories.
    op->m_diskReserved = true;
    // The manager looks at this flag when told of the disabling. It is what separates this half of
    // the test from device 2 below, where the same call leaves the attempt running.
    device.disabled = true;
    store.nowNs = T0 + 500 * kSecond;
    manager->OnDeviceDisabled(1);
    // The ended attempt is counted, but the operation is Paused rather than in RetryWait, so no
    // delay will restart it on a disabled device.
    EXPECT_EQ(op->m_state, State::Paused);
    EXPECT_EQ(op->m_attempts, 1u);
    EXPECT_TRUE(Has(host.calls, "release " + Id(op->m_id) + " the user disabled the device"));
    ASSERT_EQ(manager->DisconnectRecords().size(), 1u);
    // The time comes from the store's clock. Disabling is known at the moment it happens, so
    // unlike a connection loss it is recorded as it is.
    EXPECT_EQ(manager->DisconnectRecords()[0].m_timeNs, T0 + 500 * kSecond); // not back-dated

    // An enabled device's running attempt is left to its protocol.
    Registered(2);
    const auto running = Gap(2);
    Run();
    ASSERT_EQ(running->m_state, State::Running);
    manager->OnDeviceDisabled(2);
    EXPECT_EQ(running->m_state, State::Running);
    EXPECT_EQ(running->m_attempts, 0u);
}

TEST_F(RimvaultTest, ADeletedDeviceLeavesWithEverythingItHeld)
{
    Registered(1);
    Registered(2);
    const auto op = Gap(1);
    const auto keep = Gap(2);
    // In serial mode device 1 gets the only place, so the other operation is still queued when the
    // deletion comes.
    Run();
    manager->RequestDiskSpace(op->m_id, 1);
    op->m_diskReserved = true;
    manager->OnOperationFailed(op, "x", 1);
    op->m_diskReserved = true; // as if a reservation came in between
    // Together with the failure above, device 1 now holds an operation, a reservation, a retry
    // delay and a disconnect record. Deletion has to clear all four and leave device 2 untouched.
    Notice(1, 2, T0 + 100 * kSecond);
    manager->OnDeviceDeleted(kPluginType, 1);
    EXPECT_EQ(manager->Operations().size(), 1u);
    EXPECT_EQ(manager->Operations()[0], keep);
    EXPECT_EQ(op->m_state, State::Removed);
    EXPECT_TRUE(Has(host.calls, "release " + Id(op->m_id) + " the user deleted the device"));
    EXPECT_FALSE(manager->IsDeviceRegistered(1));
    EXPECT_FALSE(manager->IsRetryPending(1));
    EXPECT_TRUE(manager->DisconnectRecords().empty());
    Notice(1, 2, T0 + 200 * kSecond); // no longer registered
    EXPECT_TRUE(manager->DisconnectRecords().empty());
}

// ---------------------------------------------------------------------------
// Persistence.

TEST_F(RimvaultTest, StoredStateComesBackAndRunningAttemptsStartAgain)
{
    // The old manager has to go first: its destructor saves, and would replace the state prepared
    // below.
    manager.reset();
    auto running = std::make_shared<ipcam::SRetrieveOperation>();
    running->m_deviceId = 1;
    running->m_state = State::Running;
    running->m_diskReserved = true;
    running->m_id.data[15] = 1;
    auto waiting = std::make_shared<ipcam::SRetrieveOperation>();
    waiting->m_deviceId = 2;
    waiting->m_state = State::RetryWait;
    // The null entry must be dropped on loading, which is why two operations are expected and not
    // three.
    store.storedOperations = {running, waiting, nullptr};
    RimvaultDisconnectRecord late, early;
    late.m_key = early.m_key = Key(1);
    late.m_timeNs = T0 + kSecond;
    early.m_timeNs = T0;
    // Two records for one device, the later one first. Loading keeps the earliest time whatever
    // the order, because the later one would cut off the start of the gap.
    store.storedRecords = {late, early};
    host.calls.clear();
    Make();
    ASSERT_EQ(manager->Operations().size(), 2u);
    // No attempt survives a restart, so a stored Running goes back to Queued and its old
    // reservation is released. A stored RetryWait is left as it is.
    EXPECT_EQ(manager->Operations()[0]->m_state, State::Queued);
    EXPECT_EQ(manager->Operations()[1]->m_state, State::RetryWait);
    EXPECT_EQ(host.calls, std::vector<std::string>{"release " + Id(running->m_id) +
                                                   " the operation is started again after a restart"});
    ASSERT_EQ(manager->DisconnectRecords().size(), 1u);
    EXPECT_EQ(manager->DisconnectRecords()[0].m_timeNs, T0);
    EXPECT_FALSE(manager->IsQueuePassPending()); // until a notice

    // A registered device that comes back gets its stored operation and the
    // stored gap.
    Registered(1);
    Notice(1, 1, T0 + 50 * kSecond);
    Run();
    EXPECT_EQ(manager->Operations()[0]->m_state, State::Running);
    EXPECT_EQ(manager->Operations().size(), 3u);
    // The stored record becomes a third operation. Its start is exactly T0, because back-dating
    // belongs to the loss notice and is not applied again to a loaded record.
    EXPECT_EQ(manager->Operations()[2]->m_gapStartNs, T0);
}

TEST_F(RimvaultTest, PersistenceFailuresAreLoggedAndWorkGoesOn)
{
    manager.reset();
    // Load puts its operations in and then reports an error. The constructor logs it and carries
    // on with what it received.
    store.failLoad = true;
    auto stored = std::make_shared<ipcam::SRetrieveOperation>();
    stored->m_deviceId = 1;
    store.storedOperations = {stored};
    host.errors.clear();
    Make();
    EXPECT_EQ(host.errors, std::vector<std::string>{"Rimvault - Error 'unreadable' reading Rimvault persisted state."});
    EXPECT_EQ(manager->Operations().size(), 1u); // what Load put in stays

    // Creating the operation tries to save and fails. The error is only logged, so the operation
    // stays in memory and still runs.
    store.failSave = true;
    Registered(2);
    Gap(2);
    EXPECT_EQ(host.errors.back(), "Rimvault - Error 'disk full' writing Rimvault persisted state.");
    Run();
    EXPECT_EQ(manager->Operations().back()->m_state, State::Running);
}

TEST_F(RimvaultTest, DestructionSavesRecordsOfConnectedDevicesAndLeavesNoTaskBehind)
{
    Registered(1);
    Registered(2);
    const auto op = Gap(1);
    Run();
    manager->OnOperationFailed(op, "x", 1); // a retry delay and a queue pass pending
    Notice(2, 1, T0);                        // connected, no record
    Notice(1, 2, T0 + 100 * kSecond);        // away: a record of its own
    EXPECT_TRUE(clock.HasPending());
    store.nowNs = T0 + 900 * kSecond;
    manager.reset();
    EXPECT_EQ(host.info.back(), "Rimvault - saving state and unloading.");
    ASSERT_EQ(store.storedRecords.size(), 2u);
    EXPECT_EQ(store.storedRecords[0].m_key, Key(1));
    // 100 s less the 10 s back-dating. Destruction leaves an existing record alone; moving it to
    // the time of shutdown would lose most of the gap.
    EXPECT_EQ(store.storedRecords[0].m_timeNs, T0 + 90 * kSecond);
    EXPECT_EQ(store.storedRecords[1].m_key, Key(2));
    // Device 2 was connected and had no record, so it gets one with the time of shutdown. After a
    // restart, its first connection then yields an operation for the time the program was down.
    EXPECT_EQ(store.storedRecords[1].m_timeNs, T0 + 900 * kSecond);
    EXPECT_EQ(store.storedOperations.size(), 1u);
    // Tasks left on the executor would call into a destroyed manager. The long Run() below shows
    // that none does.
    EXPECT_FALSE(clock.HasPending());
    const size_t calls = host.calls.size();
    Run(100000);
    EXPECT_EQ(host.calls.size(), calls);
}

TEST_F(RimvaultTest, RefusedTasksAreScheduledAgain)
{
    Registered(1);
    const auto op = Gap(1);
    Run();
    // With these limits the executor accepts no task, so neither the retry delay nor the queue
    // pass can be scheduled when the attempt fails.
    clock.SetLimits(0, 0);
    manager->OnOperationFailed(op, "x", 1);
    EXPECT_TRUE(manager->IsRetryPending(1)); // noted without a task
    EXPECT_FALSE(manager->IsQueuePassPending());
    clock.SetLimits(0, 1024);
    // The next trigger schedules the pass, and the pass the retry delay.
    Notice(1, 1, T0 + 100 * kSecond);
    Run();
    // There was no loss, so this notice does not release the waiting operation as a real
    // reconnection would. The pass it triggers only schedules the missing delay, and the full 30
    // seconds count from there.
    EXPECT_EQ(op->m_state, State::RetryWait);
    Run(30000);
    EXPECT_EQ(op->m_state, State::Running);
}

} // namespace
