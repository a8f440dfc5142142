#pragma once
// The chain through which parsed event-stream chunks travel upward: stream
// context -> its input -> its device. Each link holds its parent; the
// default handling passes the chunk on to the parent unchanged.

struct SMetadataEventState;

class MetadataEventHandler
{
public:
    explicit MetadataEventHandler(MetadataEventHandler* parent = nullptr) : m_parent(parent) {}

    // One parsed chunk of the event stream.
    virtual void OnMetadataEvent(const SMetadataEventState& state)
    {
        if (m_parent != nullptr)
            m_parent->OnMetadataEvent(state);
    }
    virtual void ForwardToParent(const SMetadataEventState& state)
    {
        if (m_parent != nullptr)
            m_parent->ForwardToParent(state);
    }

    MetadataEventHandler* GetParentHandler() const { return m_parent; }

protected:
    ~MetadataEventHandler() {}
    MetadataEventHandler* m_parent;
};
