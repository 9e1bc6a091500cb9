// The event half of the AMI client: the channel map, the variables cached per channel and
// the details of the most recent call.
#include "pbx/amimanager.hpp"

#include "settings/log.hpp"

#include <QSet>

#include <algorithm>
#include <limits>

namespace {

using tvplog::log;

// The names handleVarSet stores in the cache, matched exactly and by case. A name outside this set
// can still reach the current call live, but it is lost for a channel whose publication is pending
// and for getAMICachedPBXData.
const QSet<QString>& cachedNames() {
    static const QSet<QString> names{
        QStringLiteral("FROM_DID"), QStringLiteral("DID"), QStringLiteral("EXTEN"), QStringLiteral("CALLERID(num)"),
        QStringLiteral("INBOUND_ROUTE"), QStringLiteral("INBOUNDDESC"), QStringLiteral("FROM_DID_NAME"),
        QStringLiteral("ROUTENAME"), QStringLiteral("ROUTEDESC"), QStringLiteral("IVR_CONTEXT"),
        QStringLiteral("IVRCHOICE"), QStringLiteral("IVR_SELECTION"), QStringLiteral("IVR_NAME"),
        QStringLiteral("IVRDESC"), QStringLiteral("IVRNAME"), QStringLiteral("QUEUENAME"), QStringLiteral("QUEUE_NAME"),
        QStringLiteral("QUEUE"), QStringLiteral("QUEUESTATUS"), QStringLiteral("QUEUETIME"), QStringLiteral("QEHOLDTIME"),
        QStringLiteral("HOLDTIME"), QStringLiteral("QUEUEWAITTIME"), QStringLiteral("QUEUEPOSITION"),
        QStringLiteral("__DIRECTION"), QStringLiteral("SIPDOMAIN"), QStringLiteral("CDR(dst)"),
        QStringLiteral("DIALEDPEERNUMBER"), QStringLiteral("__PBX_APP"), QStringLiteral("__PBX_APP_DESC"),
        QStringLiteral("PBX_APP"), QStringLiteral("PBX_APP_DESC"), QStringLiteral("__INCOMING_DESTINATION"),
        QStringLiteral("INCOMING_DESTINATION")};
    return names;
}

// An optional sign and one or more ASCII digits, within the range of an int.
std::optional<int> decimal(const QString& text) {
    // i steps over one sign: "+12" goes on at index 1, while "" and a lone "-" end here with i
    // equal to the size and give nullopt.
    qsizetype i = 0;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
    if (i == text.size()) return std::nullopt;
    // Checked by hand because toLongLong accepts surrounding white space, so " 5" would otherwise
    // pass as 5.
    for (qsizetype j = i; j < text.size(); ++j)
        if (text[j] < u'0' || text[j] > u'9') return std::nullopt;
    bool ok = false;
    // Read as 64 bits first, so that 3000000000 parses and is then turned away by the int range;
    // ok is false when even 64 bits are too few.
    const qlonglong v = text.toLongLong(&ok);
    if (!ok || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
    return int(v);
}

// Keeps an absent header (nullopt) apart from one that is present but empty. handleVarSet relies
// on this: an empty Value still counts as a value.
std::optional<QString> header(const ami::Headers& h, const char* key) {
    const auto it = h.constFind(QLatin1String(key));
    if (it == h.constEnd()) return std::nullopt;
    return *it;
}

QString orNil(const std::optional<QString>& v) { return v ? *v : QStringLiteral("nil"); }

// Lists the chosen headers in this fixed order, whatever order they arrived in, and skips absent
// ones, for example ["Variable": "DID", "Value": "100"].
QString printed(const ami::Headers& h) {
    static const char* const shown[] = {"Variable", "Value", "Queue", "CallerIDNum", "Channel", "Context", "Application", "AppData"};
    QStringList parts;
    for (const char* key : shown)
        if (const auto v = header(h, key)) parts.push_back(u'"' + QLatin1String(key) + QStringLiteral("\": \"") + *v + u'"');
    return u'[' + parts.join(QStringLiteral(", ")) + u']';
}

// The name decides first, the caller's number after it. "Local/5" is internal and
// "PJSIP/trunk-in-01" is incoming whatever the number; "PJSIP/200-01" is outgoing with caller 200
// or with none, and incoming with a caller of seven or more characters.
CallDirection directionOf(const QString& name, const std::optional<QString>& callerNum) {
    if (!name.startsWith(QStringLiteral("PJSIP/")) && !name.startsWith(QStringLiteral("SIP/"))) return CallDirection::internal;
    if (name.contains(QStringLiteral("-in-"))) return CallDirection::incoming;
    return !callerNum || callerNum->size() <= 6 ? CallDirection::outgoing : CallDirection::incoming;
}

}  // namespace

// The handlers change the client's state before they come here, so a callback that reads that
// state sees it as it is after the event.
void AMIManager::callEvent(AMICallEvent event) {
    if (onCallEvent) onCallEvent(event);
}

void AMIManager::handleEvent(const QString& name, const ami::Headers& h) {
    // These events are logged with their headers before they are handled. Names that no branch
    // below knows are logged by name alone.
    static const QSet<QString> logged{QStringLiteral("VarSet"), QStringLiteral("QueueCallerJoin"),
                                      QStringLiteral("QueueCallerLeave"), QStringLiteral("Newchannel"),
                                      QStringLiteral("Newexten")};
    if (logged.contains(name)) log(QStringLiteral("[AMI] Event: ") + name + QStringLiteral(" - ") + printed(h));
    if (name == u"Newchannel") handleNewChannel(h);
    else if (name == u"Hangup") handleHangup(h);
    else if (name == u"Newstate") handleNewState(h);
    else if (name == u"VarSet") handleVarSet(h);
    else if (name == u"Newexten") handleNewexten(h);
    else if (name == u"QueueCallerJoin") handleQueueCallerJoin(h);
    else if (name == u"QueueCallerLeave") handleQueueCallerLeave(h);
    else if (name == u"QueueCallerAbandon" || name == u"AgentConnect" || name == u"AgentComplete") handleQueueHoldTime(h);
    else if (name == u"DialBegin") handleDial(h, true);
    else if (name == u"DialEnd") handleDial(h, false);
    else if (name == u"BridgeEnter" || name == u"BridgeLeave") handleBridge(h);
    else log(QStringLiteral("AMI Event: ") + name);
}

void AMIManager::handleNewChannel(const ami::Headers& h) {
    const auto name = header(h, "Channel");
    const auto id = header(h, "Uniqueid");
    // The Uniqueid is the key of the channel map, the variable cache, the pending publications and
    // the queue stays, so nothing can be kept without it.
    if (!name || !id) return;
    const auto exten = header(h, "Exten");
    log(QStringLiteral("[AMI] NEW CHANNEL DETECTED!"));
    log(QStringLiteral("[AMI] Channel: ") + *name);
    log(QStringLiteral("[AMI] UniqueId: ") + *id);
    log(QStringLiteral("[AMI] CallerIDNum: ") + orNil(header(h, "CallerIDNum")));
    log(QStringLiteral("[AMI] CallerIDName: ") + orNil(header(h, "CallerIDName")));
    log(QStringLiteral("[AMI] Exten: ") + orNil(exten));
    log(QStringLiteral("[AMI] Context: ") + orNil(header(h, "Context")));

    AMIChannel channel;
    channel.channel = *name;
    channel.uniqueId = *id;
    channel.callerIdNum = header(h, "CallerIDNum");
    channel.callerIdName = header(h, "CallerIDName");
    channel.connectedLineNum = header(h, "ConnectedLineNum");
    channel.connectedLineName = header(h, "ConnectedLineName");
    channel.state = header(h, "ChannelState").value_or(QStringLiteral("0"));
    channel.stateDesc = header(h, "ChannelStateDesc").value_or(QString());
    // seenAt serves twice: pruneCache measures the channel's age by it, and the mark in
    // channelOrder_ is matched to this very announcement by it.
    channel.seenAt = clock_->now();
    // A repeated Uniqueid replaces the earlier record. The older mark then no longer agrees with
    // seenAt and counts as stale.
    activeChannels_.insert(*id, channel);
    channelOrder_.emplace_back(*id, channel.seenAt);
    // A PBX announcing channels without end: the oldest go first.
    while (activeChannels_.size() > kMaxChannels && !channelOrder_.empty()) {
        // Taken as a copy, since pop_front destroys the element before its values are used.
        const auto [oldest, at] = channelOrder_.front();
        channelOrder_.pop_front();
        // A mark whose channel has hung up or was announced again is discarded without dropping
        // anything, and the loop goes on to the next one.
        if (const auto it = activeChannels_.constFind(oldest); it != activeChannels_.constEnd() && it->seenAt == at)
            dropChannel(oldest);
    }
    // dropChannel leaves channelOrder_ alone, so this bounds the list when channels come and go
    // without the map ever filling up. Waiting for twice the limit keeps the full sweep rare.
    if (channelOrder_.size() > std::size_t(2 * kMaxChannels)) {
        // Hung-up channels leave their marks here; keep only the live ones.
        std::erase_if(channelOrder_, [this](const auto& entry) {
            const auto it = activeChannels_.constFind(entry.first);
            return it == activeChannels_.constEnd() || it->seenAt != entry.second;
        });
    }
    emit activeChannelsChanged();

    // The dialled extension stands in as the DID until a variable says otherwise: a FROM_DID
    // cached after it overrides it in the replay. The start extension "s" names no number and is
    // left out.
    if (exten && !exten->isEmpty() && *exten != u"s") {
        cacheVariable(*id, QStringLiteral("DID"), *exten);
        log(QStringLiteral("[AMI] Cached DID from Exten: ") + *exten);
    }
    log(QStringLiteral("[AMI] Waiting 300ms for VarSet events..."));
    // operator[] creates an empty entry for a new id, hence the test before cancel. Announcing the
    // same id again restarts the wait, so one publication is pending per channel. The lambda holds
    // its own copy of the id, as the local one is gone when it runs.
    auto& task = publishTasks_[*id];
    if (task) task->cancel();
    task = clock_->after(kPublishDelay, [this, id = *id] { publishAfterWait(id); });
}

void AMIManager::publishAfterWait(const QString& uniqueId) {
    // The task has fired, so it leaves the map first; a later dropChannel would otherwise cancel
    // it and log a pending publication that no longer exists.
    publishTasks_.remove(uniqueId);
    log(QStringLiteral("[AMI] 300ms passed, publishing currentCallInfo"));
    // Looked up again by id rather than captured with the task, so that state changes made during
    // the wait are included and a vanished channel is noticed.
    const auto it = activeChannels_.constFind(uniqueId);
    if (it == activeChannels_.constEnd()) {
        log(QStringLiteral(" [AMI] Channel ") + uniqueId + QStringLiteral(" no longer in activeChannels!"));
        return;
    }
    updateCurrentCallInfo(*it);
}

// Removes the channel and its pending publication, but not its cached variables: those stay
// readable through getAMICachedPBXData until pruneCache or a full cache removes them. No signal is
// sent here; the callers emit activeChannelsChanged themselves.
void AMIManager::dropChannel(const QString& uniqueId) {
    activeChannels_.remove(uniqueId);
    if (auto task = publishTasks_.take(uniqueId)) {
        task->cancel();
        log(QStringLiteral(" [AMI] Channel ") + uniqueId + QStringLiteral(" no longer in activeChannels!"));
    }
}

// Pending publications are cancelled before their map is cleared, so none fires for a forgotten
// channel. cacheOrder_ keeps counting, which keeps order numbers unique across the reset, and
// currentCallInfo_ is not touched.
void AMIManager::forgetChannels() {
    for (auto& task : publishTasks_)
        if (task) task->cancel();
    publishTasks_.clear();
    const bool had = !activeChannels_.isEmpty();
    activeChannels_.clear();
    channelOrder_.clear();
    variablesCache_.clear();
    cacheFifo_.clear();
    queueJoinedAt_.clear();
    if (had) emit activeChannelsChanged();
}

// Appends one variable to the channel's entry, creating the entry on first use. Room is made just
// for a new channel; one already in the cache evicts nobody.
void AMIManager::cacheVariable(const QString& uniqueId, const QString& name, const QString& value) {
    auto it = variablesCache_.find(uniqueId);
    if (it == variablesCache_.end()) {
        // Full: the entry that came first goes.
        while (variablesCache_.size() >= kMaxChannels && !cacheFifo_.empty()) {
            const auto [oldest, order] = cacheFifo_.front();
            cacheFifo_.pop_front();
            // The order number tells two entries of one id apart. If A was cached as 3, pruned and
            // cached again as 9, the mark (A, 3) is skipped and only (A, 9) may evict it.
            if (const auto o = variablesCache_.constFind(oldest); o != variablesCache_.constEnd() && o->order == order)
                variablesCache_.erase(o);
        }
        // pruneCache erases entries without touching their marks, so stale marks gather here and
        // are swept once they pass twice the limit.
        if (cacheFifo_.size() > std::size_t(2 * kMaxChannels))
            std::erase_if(cacheFifo_, [this](const auto& entry) {
                const auto o = variablesCache_.constFind(entry.first);
                return o == variablesCache_.constEnd() || o->order != entry.second;
            });
        // The entry and its mark must carry the same number, or the eviction above would never
        // match them. insert also gives a fresh iterator, needed because the erasures may have
        // invalidated the old one.
        it = variablesCache_.insert(uniqueId, CacheEntry{{}, ++cacheOrder_});
        cacheFifo_.emplace_back(uniqueId, cacheOrder_);
    }
    // Kept as they came, repeats included, so that replaying them at the publication gives
    // what applying them live would have (an IVR path step by step, a later "s" that does
    // not undo an earlier DID). A channel setting variables without end keeps its latest.
    auto& vars = it->variables;
    vars.emplace_back(name, value);
    if (vars.size() > kMaxVariablesPerChannel) vars.erase(vars.begin());
}

// Expires old channels first, then drops variables without a live channel, so an expired channel
// loses its variables in the same pass. keep is spared in the second step even if its channel is
// not in the map.
void AMIManager::pruneCache(const QString& keep) {
    const auto now = clock_->now();
    // Channels whose hang-up never came leave once they are too old to be a call.
    for (auto it = activeChannels_.begin(); it != activeChannels_.end();) {
        if (now - it->seenAt > kChannelMaxAge) {
            // A publication still pending for the expired channel is cancelled with it.
            if (auto task = publishTasks_.take(it.key())) task->cancel();
            it = activeChannels_.erase(it);
        } else {
            ++it;
        }
    }
    // Only what belongs to no live channel goes: another channel's variables, still waiting
    // for its own publication, stay.
    for (auto it = variablesCache_.begin(); it != variablesCache_.end();) {
        if (it.key() != keep && !activeChannels_.contains(it.key())) {
            log(QStringLiteral("[AMI] Cleaned up old cache for ") + it.key());
            it = variablesCache_.erase(it);
        } else {
            ++it;
        }
    }
}

// Builds the call details from the channel record, then replays the cached variables over them in
// arrival order, so for plain fields the last value wins. The result replaces whatever call was
// current before, whichever channel that belonged to.
void AMIManager::updateCurrentCallInfo(const AMIChannel& channel) {
    AMICallInfo info;
    info.uniqueId = channel.uniqueId;
    info.channel = channel.channel;
    info.callerIdNum = channel.callerIdNum;
    info.callerIdName = channel.callerIdName;
    info.direction = directionOf(channel.channel, channel.callerIdNum);
    if (const auto it = variablesCache_.constFind(channel.uniqueId); it != variablesCache_.constEnd()) {
        log(QStringLiteral("[AMI] Applying ") + QString::number(it->variables.size()) +
            QStringLiteral(" cached variables to call info"));
        for (const auto& [name, value] : it->variables) applyVariableToCallInfo(name, value, info);
    }
    // Comes after the replay, which needs the cache. Variables of channels that have hung up are
    // cleared at this point.
    pruneCache(channel.uniqueId);
    // Published before the newCall event, so a listener that reads the current call finds this
    // one.
    publish(info);
    log(QStringLiteral("[AMI] Published currentCallInfo: DID=") + orNil(info.didNumber) + QStringLiteral(", IVR=") +
        orNil(info.ivrPath) + QStringLiteral(", Queue=") + orNil(info.queueName));
    callEvent(AMICallEvent{AMICallEvent::Kind::newCall, info.uniqueId, {}, 0, info});
}

// The handlers edit a copy and hand it over here, which keeps each change to the current call
// paired with its signal. The signal goes out even if the new details equal the old ones.
void AMIManager::publish(AMICallInfo info) {
    currentCallInfo_ = std::move(info);
    emit currentCallInfoChanged();
}

void AMIManager::handleHangup(const ami::Headers& h) {
    const auto id = header(h, "Uniqueid");
    if (!id) return;
    // The channel and any current call details are cleared before the hangup event goes out. That
    // event is sent for an id this client never saw as well, with cause "0" if none was given.
    dropChannel(*id);
    emit activeChannelsChanged();
    if (currentCallInfo_ && currentCallInfo_->uniqueId == *id) {
        currentCallInfo_.reset();
        emit currentCallInfoChanged();
    }
    callEvent(AMICallEvent{AMICallEvent::Kind::hangup, *id, header(h, "Cause").value_or(QStringLiteral("0")), 0, {}});
}

void AMIManager::handleNewState(const ami::Headers& h) {
    const auto id = header(h, "Uniqueid");
    if (!id) return;
    const auto it = activeChannels_.find(*id);
    // A state for an unknown channel is ignored rather than creating a record, and an absent
    // header below leaves the previous value in place.
    if (it == activeChannels_.end()) return;
    if (const auto s = header(h, "ChannelState")) it->state = *s;
    if (const auto s = header(h, "ChannelStateDesc")) it->stateDesc = *s;
    emit activeChannelsChanged();
}

void AMIManager::handleVarSet(const ami::Headers& h) {
    const auto id = header(h, "Uniqueid");
    const auto name = header(h, "Variable");
    const auto value = header(h, "Value");
    if (!id || !name || !value) return;
    log(QStringLiteral("[AMI-VARSET] Variable=") + *name + QStringLiteral(" Value=") + *value + QStringLiteral(" UniqueId=") + *id);
    if (cachedNames().contains(*name)) {
        cacheVariable(*id, *name, *value);
        log(QStringLiteral("[AMI] Cached ") + *name + QStringLiteral(" = ") + *value + QStringLiteral(" for ") + *id);
    }
    // Once the call is published, variables are applied directly. Before that they wait in the
    // cache for updateCurrentCallInfo, which is why both steps are here.
    if (currentCallInfo_ && currentCallInfo_->uniqueId == *id) {
        AMICallInfo info = *currentCallInfo_;
        applyVariableToCallInfo(*name, *value, info);
        publish(std::move(info));
    }
}

void AMIManager::handleNewexten(const ami::Headers& h) {
    const auto id = header(h, "Uniqueid");
    const auto context = header(h, "Context");
    const auto app = header(h, "Application");
    const auto data = header(h, "AppData");
    if (!id || !context || !app || !data) return;
    // Only a NoOp whose data begins with the marker names a menu: "IVR: Main menu" becomes "Main
    // menu" after the removal and the trim.
    if (*app != u"NoOp" || !data->startsWith(QStringLiteral("IVR:"))) return;
    QString name = *data;
    name.remove(QStringLiteral("IVR:"));
    qsizetype b = 0, e = name.size();
    while (b < e && (name[b] == u' ' || name[b] == u'\t')) ++b;
    while (e > b && (name[e - 1] == u' ' || name[e - 1] == u'\t')) --e;
    // With nothing but blanks, b and e meet and the slice is empty, so the name is an empty
    // string.
    name = name.sliced(b, e - b);
    const bool isMenu = context->startsWith(QStringLiteral("IVR-"));
    log(QStringLiteral("[AMI-Newexten] Extracted IVR Name: '") + name + QStringLiteral("' from NoOp in context: ") + *context);
    cacheVariable(*id, QStringLiteral("IVR_NAME_EXTRACTED"), name);
    if (isMenu) cacheVariable(*id, QStringLiteral("IVR_ID"), *context);
    if (currentCallInfo_ && currentCallInfo_->uniqueId == *id) {
        AMICallInfo info = *currentCallInfo_;
        info.ivrName = name;
        // The context replaces the whole path here, whereas applyVariableToCallInfo adds a step to
        // it.
        if (isMenu) info.ivrPath = *context;
        publish(std::move(info));
        log(QStringLiteral("[AMI] Updated currentCallInfo with IVR: ") + name);
    }
}

void AMIManager::handleQueueCallerJoin(const ami::Headers& h) {
    const auto id = header(h, "Uniqueid");
    const auto queue = header(h, "Queue");
    const auto position = header(h, "Position");
    if (!id || !queue || !position) return;
    // A position that is not a plain number leaves the call's position unset, while the event
    // below reports it as 0.
    const auto number = decimal(*position);
    // Kept for the channels the client follows; one whose leave never came goes with them.
    if (queueJoinedAt_.size() >= kMaxChannels)
        for (auto it = queueJoinedAt_.begin(); it != queueJoinedAt_.end();)
            it = activeChannels_.contains(it.key()) ? std::next(it) : queueJoinedAt_.erase(it);
    // If the map is still full of live channels, this join is not recorded and the leave has no
    // start time to count from. A second join by the same channel restarts the clock and discards
    // an earlier counted wait.
    if (queueJoinedAt_.size() < kMaxChannels) queueJoinedAt_.insert(*id, QueueStay{clock_->now(), std::nullopt});
    if (currentCallInfo_ && currentCallInfo_->uniqueId == *id) {
        AMICallInfo info = *currentCallInfo_;
        info.queueName = *queue;
        info.queuePosition = number;
        publish(std::move(info));
    }
    callEvent(AMICallEvent{AMICallEvent::Kind::queueJoin, *id, *queue, number.value_or(0), {}});
}

void AMIManager::handleQueueCallerLeave(const ami::Headers& h) {
    const auto id = header(h, "Uniqueid");
    const auto queue = header(h, "Queue");
    if (!id || !queue) return;
    // Asterisk's leave event carries no HoldTime (its abandon and agent events do): the wait is
    // then what an abandon before it counted, else the time since the join this client saw.
    std::optional<int> held = decimal(header(h, "HoldTime").value_or(QString()));
    if (const auto it = queueJoinedAt_.constFind(*id); it != queueJoinedAt_.cend()) {
        if (!held) held = it->counted;
        // Whole seconds, rounded down: a leave 42.9 seconds after the join gives 42. If no join
        // was recorded either, held stays empty and 0 is reported.
        if (!held) held = int(std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - it->joined).count());
        // The stay ends here, so a further leave for the same channel cannot reuse its start time.
        queueJoinedAt_.erase(it);
    }
    if (currentCallInfo_ && currentCallInfo_->uniqueId == *id) {
        AMICallInfo info = *currentCallInfo_;
        info.queueWaitTime = held.value_or(0);
        publish(std::move(info));
    }
    callEvent(AMICallEvent{AMICallEvent::Kind::queueLeave, *id, *queue, held.value_or(0), {}});
}

// QueueCallerAbandon, AgentConnect and AgentComplete: the caller's channel (Uniqueid) and the
// time it waited in the queue as Asterisk counted it.
void AMIManager::handleQueueHoldTime(const ami::Headers& h) {
    const auto id = header(h, "Uniqueid");
    const auto held = decimal(header(h, "HoldTime").value_or(QString()));
    if (!id || !held) return;
    // Saved for the leave event: an abandon with HoldTime 17 followed by a leave without one
    // reports 17, not the time measured by this client.
    if (const auto it = queueJoinedAt_.find(*id); it != queueJoinedAt_.end()) it->counted = held;
    // The same figure arriving again publishes nothing, which spares listeners a needless signal.
    if (currentCallInfo_ && currentCallInfo_->uniqueId == *id && currentCallInfo_->queueWaitTime != held) {
        AMICallInfo info = *currentCallInfo_;
        info.queueWaitTime = *held;
        publish(std::move(info));
    }
}

void AMIManager::handleDial(const ami::Headers& h, bool begin) {
    const auto id = header(h, "Uniqueid");
    // DialEnd arrives with begin false and changes nothing, so the dialled number stays on the
    // channel after the dialling is over.
    if (!id || !begin) return;
    const auto it = activeChannels_.find(*id);
    if (it == activeChannels_.end()) return;
    it->dialedNumber = header(h, "DialString");
    emit activeChannelsChanged();
}

void AMIManager::handleBridge(const ami::Headers& h) {
    const auto id = header(h, "Uniqueid");
    if (!id) return;
    if (currentCallInfo_ && currentCallInfo_->uniqueId == *id) {
        AMICallInfo info = *currentCallInfo_;
        // Entering and leaving are treated alike: the field takes the bridge the latest event
        // named, and is emptied if the event names none.
        info.bridgeId = header(h, "BridgeUniqueid");
        publish(std::move(info));
    }
}

// Works on the info passed in and not on the member, so it serves both the replay and live
// changes. Names it does not know leave info as it was.
void AMIManager::applyVariableToCallInfo(const QString& variable, const QString& value, AMICallInfo& info) {
    const auto is = [&variable](std::initializer_list<const char16_t*> names) {
        return std::any_of(names.begin(), names.end(), [&](const char16_t* n) { return variable == QStringView(n); });
    };
    if (is({u"FROM_DID", u"DID"})) {
        // Returning early keeps a DID set before, so "100" followed by "s" stays "100".
        if (value == u"s") {
            log(QStringLiteral("[AMI] Ignoring DID='s' (Asterisk default start extension)"));
            return;
        }
        info.didNumber = value;
        log(QStringLiteral("[AMI] Set DID: ") + value);
    } else if (is({u"INBOUND_ROUTE", u"INBOUNDDESC", u"FROM_DID_NAME"})) {
        info.inboundRouteLabel = value;
        log(QStringLiteral("[AMI] Set Inbound Route: ") + value);
    } else if (is({u"IVR_CONTEXT", u"IVRCHOICE", u"IVR_SELECTION"})) {
        const QString current = info.ivrPath.value_or(QString());
        // Steps are joined in order: "main", then "sales", gives "main → sales", and "main" again
        // changes nothing. The test looks for the text anywhere in the path, not for a whole step.
        if (!(current.contains(value) && !value.isEmpty()))
            info.ivrPath = current.isEmpty() ? value : current + QStringLiteral(" → ") + value;
        log(QStringLiteral("[AMI] IVR Path now: ") + info.ivrPath.value_or(QString()) + QStringLiteral(" (added: ") + value +
            u')');
    } else if (is({u"IVR_NAME", u"IVRDESC", u"IVRNAME"})) {
        info.ivrName = value;
        log(QStringLiteral("[AMI] Set IVR Name: '") + value + QStringLiteral("' from variable '") + variable + u'\'');
    } else if (is({u"QUEUENAME", u"QUEUE_NAME", u"QUEUE"})) {
        info.queueName = value;
        log(QStringLiteral("[AMI] Set Queue: ") + value);
    } else if (is({u"QUEUETIME", u"QEHOLDTIME", u"HOLDTIME", u"QUEUEWAITTIME"})) {
        // Text that is not a number keeps the earlier wait time.
        if (const auto n = decimal(value)) {
            info.queueWaitTime = *n;
            log(QStringLiteral("[AMI] Set Queue Wait Time: ") + QString::number(*n) + u's');
        }
    } else if (is({u"QUEUEPOSITION"})) {
        if (const auto n = decimal(value)) {
            info.queuePosition = *n;
            log(QStringLiteral("[AMI] Set Queue Position: ") + QString::number(*n));
        }
    } else if (is({u"ROUTEDESC"})) {
        // Shares its field with the inbound route variables above, so whichever of them arrives
        // last is shown.
        info.inboundRouteLabel = value;
        log(QStringLiteral("[AMI] Set Route Description: ") + value);
    } else if (is({u"__PBX_APP", u"PBX_APP"})) {
        info.pbxAppType = value;
        log(QStringLiteral("[AMI] Set PBX App Type: '") + value + u'\'');
    } else if (is({u"__PBX_APP_DESC", u"PBX_APP_DESC"})) {
        // Depends on the application type having been applied already. After PBX_APP=QUEUE the
        // description "Support" goes to the queue; with another type or none it becomes the IVR
        // name. Replaying in arrival order preserves this.
        if (info.pbxAppType == QStringLiteral("QUEUE")) {
            info.queueDescription = value;
            log(QStringLiteral("[AMI] Set Queue Description from __PBX_APP_DESC: '") + value + u'\'');
        } else {
            info.ivrName = value;
            log(QStringLiteral("[AMI] Set IVR Name from __PBX_APP_DESC: '") + value + u'\'');
        }
    } else if (is({u"__INCOMING_DESTINATION", u"INCOMING_DESTINATION"})) {
        // A fallback that never replaces a DID already known, though a later FROM_DID or DID can
        // still replace it.
        if (info.didNumber && !info.didNumber->isEmpty()) return;
        info.didNumber = value;
        log(QStringLiteral("[AMI] Set DID from INCOMING_DESTINATION: '") + value + u'\'');
    }
}

AMICachedPBXData AMIManager::getAMICachedPBXData(const QString& uniqueId) const {
    AMICachedPBXData out;
    if (uniqueId.isEmpty()) return out;
    const qsizetype dot = uniqueId.indexOf(u'.');
    // Asterisk forms the id from a time in seconds, a dot and a counter, so the part before the
    // dot gathers channels created in the same second: "1234.56" looks for "1234.". Keeping the
    // dot stops "123" from matching "1234.56".
    const QString prefix = (dot < 0 ? uniqueId : uniqueId.left(dot)) + u'.';
    // The call's channels in the order their first variable came.
    std::vector<const CacheEntry*> entries;
    for (auto it = variablesCache_.constBegin(); it != variablesCache_.constEnd(); ++it)
        if (it.key().startsWith(prefix)) entries.push_back(&it.value());
    // The map's iteration order says nothing about arrival, so the order numbers restore it. The
    // pointers stay valid because this const method does not change the cache.
    std::sort(entries.begin(), entries.end(), [](const CacheEntry* a, const CacheEntry* b) { return a->order < b->order; });
    const auto get = [](const CacheEntry& e, const char16_t* name) -> std::optional<QString> {
        // The latest value of the name.
        for (auto it = e.variables.rbegin(); it != e.variables.rend(); ++it)
            if (it->first == QStringView(name)) return it->second;
        return std::nullopt;
    };
    // Each field is filled by the first channel with a usable value, so the result may combine
    // several channels of the call.
    for (const CacheEntry* e : entries) {
        if (!out.did) {
            auto v = get(*e, u"FROM_DID");
            // DID is consulted only if FROM_DID is absent. A channel whose chosen value is "s"
            // supplies no DID, and the next one is tried.
            if (!v) v = get(*e, u"DID");
            if (v && *v != u"s") out.did = v;
        }
        if (!out.routeLabel) {
            for (const char16_t* name : {u"ROUTENAME", u"INBOUND_ROUTE", u"INBOUNDDESC", u"FROM_DID_NAME", u"ROUTEDESC"}) {
                if (const auto v = get(*e, name)) {
                    if (!v->isEmpty()) out.routeLabel = v;
                    // The first name present settles the matter for this channel, even when its
                    // value is empty; lower names are then not tried, and the label is left to the
                    // next channel.
                    break;
                }
            }
        }
        if (!out.ivrContext)
            if (const auto v = get(*e, u"IVR_CONTEXT"); v && !v->isEmpty()) out.ivrContext = v;
    }
    return out;
}
