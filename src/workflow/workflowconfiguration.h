#pragma once

#include "workflow/scriptexpression.h"
#include "workflow/workflowvariables.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tesk::protocol {
enum FrontendMsg_Head_Method : int;
}

namespace tesk::workflow {

class DeclaredOptionTable;
struct RegisteredBlockType;

// What a block registry found for a definition block's type: the entry of
// the registry of that id as its registrations stood (generation). Only
// that registry reads the entry, and only while both still hold. Read-only
// once made.
struct BlockTypeLink
{
    quint64 registry = 0;
    quint64 generation = 0;
    const RegisteredBlockType* type = nullptr;
};

class BlockOption;

// One option a definition gives a block, with what its declaration lets be
// decided before any run: whether it names a variable (hashed once), and
// whether a literal is of a declared type. Read-only once made.
struct GivenOption
{
    enum class Form : quint8 {
        // Used as written.
        Literal,
        // "&name", read from the run's variables.
        Reference,
        // A map written in the definition with references among its values.
        MapWithReferences,
        // Neither a reference nor a literal the declaration takes.
        Unusable,
    };

    // As written.
    QVariant value;
    Form form = Form::Literal;
    // The type check of a literal or a written map (its references do not
    // change its type).
    bool fits = false;
    WorkflowVariables::Name reference;
    // The keys of a written map whose values are references, with the names.
    std::vector<std::pair<QString, WorkflowVariables::Name>> mapReferences;

    GivenOption(const BlockOption& declared, const QVariant& value);
};

// The options a definition gives one block, laid out along the declared
// table of the block's type: one entry per declaration, empty where the
// definition gives none. Read-only once made.
struct GivenOptions
{
    quint64 table = 0;
    // What was laid out, held so that a changed copy of the block is told
    // apart by its data.
    QVariantMap source;
    std::vector<std::optional<GivenOption>> values;

    GivenOptions(const DeclaredOptionTable& declared, const QVariantMap& options);
};

// The parsed, read-only form of one workflow definition, shared by every run
// of it. Instances are made and owned by WorkflowConfigurationLoader; once
// handed out they are only read, except for the source name, so any thread
// may use them.
class WorkflowConfiguration
{
public:
    // What starts the workflow. Without a REST trigger method and url are
    // empty and restricted stays true.
    struct Triggers
    {
        QString method;
        // The URL pattern as written in the definition.
        QString url;
        bool restricted = true;
        QString internal;
    };

    // One block of the definition.
    struct Block
    {
        // The registered block name that creates the block.
        QString type;
        // Empty targets end the run.
        QString defaultTransition;
        QString errorTransition;
        // Script expression to target id, ordered by expression text.
        QMap<QString, QString> transitions;
        QVariantMap options;
        // The transitions above in their order, each expression cut at its
        // placeholders; filled by insert().
        QList<std::pair<SplitExpression, QString>> splitTransitions;
        // The blocks the transitions name, so that a run goes on without
        // looking ids up: null where the id is empty or names no block.
        // Along splitTransitions; kept by insert() for every block.
        const Block* defaultBlock = nullptr;
        const Block* errorBlock = nullptr;
        QList<const Block*> transitionBlocks;

        // The options laid out along the table of the type that first ran
        // the block; null for another table or for options changed since.
        // Any thread.
        const GivenOptions* givenOptions(const DeclaredOptionTable& declared) const;

        // The link a registry keeps for the block's type, null before one
        // was kept. Any thread.
        const BlockTypeLink* typeLink() const;
        // Keeps the link unless one was kept already (by a run on another
        // thread or a registry of its own); the link kept. No-op, null,
        // for a block insert() did not make. Any thread.
        const BlockTypeLink* keepTypeLink(std::unique_ptr<const BlockTypeLink> link) const;

    private:
        friend class WorkflowConfiguration;
        // The first layout made, shared by the copies of the block; set by
        // insert().
        struct Layout
        {
            std::atomic<const GivenOptions*> first{nullptr};
            std::atomic<const BlockTypeLink*> typeLink{nullptr};
            ~Layout()
            {
                delete first.load();
                delete typeLink.load();
            }
        };
        std::shared_ptr<Layout> m_layout;
    };

    WorkflowConfiguration();
    virtual ~WorkflowConfiguration();
    WorkflowConfiguration(const WorkflowConfiguration&) = delete;
    WorkflowConfiguration& operator=(const WorkflowConfiguration&) = delete;

    // The block with that id, or null; valid as long as the configuration.
    const Block* value(const QString& id) const;
    // Every block by id, in id order.
    const QMap<QString, Block>& blocks() const { return m_blocks; }
    const Triggers& triggers() const { return m_triggers; }
    // The REST trigger's URL pattern anchored as "^url$"; may be invalid.
    const QRegularExpression& regexp() const { return m_regexp; }
    // The REST trigger's method as the front end names it, -1 for none or a
    // name it does not know.
    int restMethod() const { return m_restMethod; }

    // Whether the REST trigger takes a request with this method and URL
    // (UTF-8); the whole URL must match.
    bool canHandle(tesk::protocol::FrontendMsg_Head_Method method, const std::string& url) const;

    // The source of the latest load: a file path, or "workflow" for a
    // definition given as JSON. Any thread.
    QString name() const;
    void setName(const QString& name);

    // Building only, before the configuration is shared; cuts the block's
    // transitions.
    void insert(const QString& id, Block block);
    // Building only: stores the triggers and compiles the anchored URL pattern.
    void setTriggers(const Triggers& triggers);

private:
    int m_restMethod = -1;
    QMap<QString, Block> m_blocks;
    // The blocks of m_blocks by id, for the look-up on every step of a run.
    QHash<QString, const Block*> m_index;
    Triggers m_triggers;
    QRegularExpression m_regexp;
    // The text every URL the pattern matches begins with (ASCII, perhaps
    // empty), so that most URLs are told apart without the expression.
    std::string m_urlPrefix;
    // The pattern is that text alone: it matches that URL and no other.
    bool m_literalUrl = false;
    // Every load of a shared configuration renames it while runs read it.
    mutable std::mutex m_nameLock;
    QString m_name;
};

} // namespace tesk::workflow
