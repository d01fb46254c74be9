// RuleFeature: building the workflow UI options from their descriptors.

#include "users/rulefeature.h"

#include "rest/workflowoptionkeys.h"
#include "rest/workflowoptionvalidator.h"

#include <deque>
#include <memory>
#include <shared_mutex>

namespace tesk::rest {

namespace {

const QString REPEATER_KEY_KEY = QStringLiteral("key");
const QString REPEATER_EMPTY_MESSAGE_KEY = QStringLiteral("empty_message");
const QString EMPTY_FIELD_ID = QStringLiteral("empty");
const QChar REFERENCE_MARK = QLatin1Char('%');

struct ProcessInfo;
using ProcessInfoPtr = std::shared_ptr<ProcessInfo>;

// One descriptor while its tree is worked on.
struct ProcessInfo
{
    // The descriptor without its "fields".
    QVariantMap options;
    // What the references among the options resolve against.
    QVariantMap context;
    QList<ProcessInfoPtr> children;

    // A copy sharing no node with this one.
    ProcessInfoPtr copy() const
    {
        auto node = std::make_shared<ProcessInfo>();
        node->options = options;
        node->context = context;
        for (const ProcessInfoPtr& child : children)
            node->children.append(child->copy());
        return node;
    }

    // Breaks the tree up depth first; the shared pointers free the nodes.
    void clear()
    {
        for (const ProcessInfoPtr& child : children)
            child->clear();
        children.clear();
    }

    QVariantMap toJson() const
    {
        QVariantMap json = options;
        if (!children.isEmpty()) {
            QVariantList fields;
            for (const ProcessInfoPtr& child : children)
                fields.append(child->toJson());
            json.insert(wfoption::FIELDS_KEY, fields);
        } else if (WorkflowOptionValidator::typeMustHaveFields(options.value(wfoption::TYPE_KEY).toString())) {
            json.insert(wfoption::FIELDS_KEY, QVariantList());
        }
        return json;
    }
};

ProcessInfoPtr newNode(const QVariant& descriptor)
{
    auto node = std::make_shared<ProcessInfo>();
    node->options = descriptor.toMap();
    return node;
}

// The node tree of a descriptor list under an empty root.
ProcessInfoPtr parseWFUiOptions(const QList<QVariant>& options)
{
    auto root = std::make_shared<ProcessInfo>();
    std::deque<ProcessInfoPtr> work;
    for (const QVariant& option : options) {
        root->children.append(newNode(option));
        work.push_back(root->children.last());
    }
    while (!work.empty()) {
        const ProcessInfoPtr node = work.front();
        work.pop_front();
        const QVariantList fields = node->options.take(wfoption::FIELDS_KEY).toList();
        for (const QVariant& field : fields) {
            node->children.append(newNode(field));
            work.push_back(node->children.last());
        }
    }
    return root;
}

// Only plain texts are references; texts inside lists are left alone.
void substituteReferences(ProcessInfo& node)
{
    for (auto it = node.options.begin(); it != node.options.end(); ++it) {
        if (it.value().typeId() != QMetaType::QString)
            continue;
        QString text = it.value().toString();
        if (!text.startsWith(REFERENCE_MARK) || !text.endsWith(REFERENCE_MARK))
            continue;
        text.remove(REFERENCE_MARK);
        it.value() = node.context.value(text);
    }
}

// Replaces the repeater at `position` among the parent's children by the
// copies of its templates, one set per element of its "values". Returns the
// position to go on from: the first copy, so that copies are worked on in
// turn (a copy that is a repeater itself is expanded then).
qsizetype expandRepeater(QList<ProcessInfoPtr>& siblings, qsizetype position)
{
    const ProcessInfoPtr repeater = siblings.takeAt(position);
    for (const ProcessInfoPtr& field : repeater->children)
        field->context = repeater->context;

    const QVariantList values = repeater->options.value(wfoption::VALUES_KEY).toList();
    const QString key = repeater->options.value(REPEATER_KEY_KEY).toString();
    qsizetype copies = 0;
    for (const QVariant& value : values) {
        const QVariantMap element = value.toMap();
        const QString prefix = element.value(key).toString();
        for (const ProcessInfoPtr& field : repeater->children) {
            ProcessInfoPtr copy = field->copy();
            for (auto entry = element.cbegin(); entry != element.cend(); ++entry)
                copy->context.insert(entry.key(), entry.value());
            copy->options.insert(wfoption::ID_KEY,
                                 QStringLiteral("%1.%2").arg(prefix, field->options.value(wfoption::ID_KEY).toString()));
            siblings.insert(position++, copy);
            ++copies;
        }
    }

    const QString emptyMessage = repeater->options.value(REPEATER_EMPTY_MESSAGE_KEY).toString();
    if (values.isEmpty() && !emptyMessage.isEmpty()) {
        auto note = std::make_shared<ProcessInfo>();
        note->options = {{wfoption::TYPE_KEY, wfoption::STATICTEXT_TYPE},
                         {wfoption::ID_KEY, EMPTY_FIELD_ID},
                         {wfoption::DISPLAY_NAME_KEY, emptyMessage}};
        siblings.insert(position, note);
    }
    repeater->clear();
    return position - copies;
}

// Breadth first: a node's context and references are settled before its
// children inherit that context.
void resolveTree(const ProcessInfoPtr& root)
{
    std::deque<ProcessInfoPtr> queue{root};
    while (!queue.empty()) {
        const ProcessInfoPtr parent = queue.front();
        queue.pop_front();
        QList<ProcessInfoPtr>& children = parent->children;
        qsizetype position = 0;
        while (position < children.size()) {
            ProcessInfo& child = *children.at(position);
            if (child.context.isEmpty())
                child.context = parent->context;
            substituteReferences(child);
            if (child.options.value(wfoption::TYPE_KEY).toString() == wfoption::REPEATER_TYPE)
                position = expandRepeater(children, position);
            else
                ++position;
        }
        queue.insert(queue.end(), children.cbegin(), children.cend());
    }
}

} // namespace

void RuleFeature::fillWorkflowUiOption(const QVariantMap& workflow, QList<QVariant>* out) const
{
    const ProcessInfoPtr root = parseWFUiOptions(workflow.value(wfoption::WF_OPTIONS_KEY).toList());
    {
        // An implicitly shared copy: the lock is held only while it is taken.
        std::shared_lock locker(m_mappingLock);
        root->context = m_mappingValues;
    }
    resolveTree(root);
    *out = root->toJson().value(wfoption::FIELDS_KEY).toList();
    root->clear();
}

} // namespace tesk::rest
