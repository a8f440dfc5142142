/*
 * Stores the whole state as one text line per item and reads it back by the leading word of each
 * line. Save and Load share no format definition, so a field added or moved in one must change in
 * the other. Load appends to the caller's vectors and does not clear them.
 */
#include "FilePersistence.h"

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

CFilePersistence::CFilePersistence(const std::string& path) : m_path(path) {}

void CFilePersistence::Save(std::vector<RimvaultDisconnectRecord>& records,
                            std::vector<std::shared_ptr<ipcam::SRetrieveOperation>>& operations)
{
    const std::string pending = m_path + ".pending";
    {
        std::ofstream out(pending, std::ios::trunc);
        for (const RimvaultDisconnectRecord& r : records)
            out << "record " << r.m_timeNs << " " << r.m_key.m_deviceId << " " << r.m_key.m_pluginType << "\n";
        for (const auto& op : operations)
            out << "operation " << boost::uuids::to_string(op->m_id) << " " << op->m_deviceId << " "
                << op->m_gapStartNs << " " << op->m_gapEndNs << " " << op->m_attempts << " " << op->m_retryDelayNs
                << " " << static_cast<uint32_t>(op->m_state) << "\n";
        // Flushing brings buffered write errors into the stream state, so a failed write throws
        // here and the previous file stays in place.
        out.flush();
        if (!out)
            throw std::runtime_error("cannot write " + pending);
    }
    if (std::rename(pending.c_str(), m_path.c_str()) != 0)
        throw std::runtime_error("cannot replace " + m_path);
}

void CFilePersistence::Load(std::vector<RimvaultDisconnectRecord>& records,
                            std::vector<std::shared_ptr<ipcam::SRetrieveOperation>>& operations)
{
    std::ifstream in(m_path);
    if (!in)
        return;
    std::string line;
    int number = 0;
    while (std::getline(in, line))
    {
        ++number;
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "record")
        {
            RimvaultDisconnectRecord r;
            // A failed extraction skips the continue and falls through to the throw at the loop's
            // end, as with "record 17", which lacks two fields.
            if (words >> r.m_timeNs >> r.m_key.m_deviceId >> r.m_key.m_pluginType)
            {
                records.push_back(r);
                continue;
            }
        }
        else if (kind == "operation")
        {
            auto op = std::make_shared<ipcam::SRetrieveOperation>();
            std::string id;
            uint32_t state = 0;
            if (words >> id >> op->m_deviceId >> op->m_gapStartNs >> op->m_gapEndNs >> op->m_attempts >>
                    op->m_retryDelayNs >> state &&
                state <= static_cast<uint32_t>(RimvaultOperationState::Removed) && id.size() == 36)
            {
                try
                {
                    op->m_id = boost::uuids::string_generator()(id);
                }
                catch (const std::exception&)
                {
                    throw std::runtime_error(m_path + " line " + std::to_string(number) + ": bad identifier");
                }
                op->m_state = static_cast<RimvaultOperationState>(state);
                operations.push_back(op);
                continue;
            }
        }
        else if (kind.empty())
            continue;
        // Reached by unknown kinds and malformed fields. Items from earlier lines are already in
        // the caller's vectors when this throws.
        throw std::runtime_error(m_path + " line " + std::to_string(number) + " cannot be read");
    }
}

// Wall-clock time, which can jump when the system clock is adjusted.
std::chrono::system_clock::time_point CFilePersistence::GetCurrentTime() { return std::chrono::system_clock::now(); }
