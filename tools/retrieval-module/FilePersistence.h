#pragma once
// The persistence object of the test build: the manager's disconnect records
// and operations in a text file of the module's working directory, replaced
// through a companion file and rename.
//
//   record TIME_NS DEVICE PLUGIN_TYPE
//   operation UUID DEVICE GAP_START_NS GAP_END_NS ATTEMPTS RETRY_DELAY_NS STATE

#include "recordings/RimvaultTypes.h"

#include <string>

class CFilePersistence : public IRimvaultPersistence
{
public:
    explicit CFilePersistence(const std::string& path);

    void Save(std::vector<RimvaultDisconnectRecord>& records,
              std::vector<std::shared_ptr<ipcam::SRetrieveOperation>>& operations) override;
    // A missing file is an empty state; an unreadable line throws.
    void Load(std::vector<RimvaultDisconnectRecord>& records,
              std::vector<std::shared_ptr<ipcam::SRetrieveOperation>>& operations) override;
    std::chrono::system_clock::time_point GetCurrentTime() override;

private:
    std::string m_path;
};
