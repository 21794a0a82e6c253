// The cluster view (model.h): the nodes' censuses merged by job key.

#include <algorithm>
#include <map>
#include <set>

#include "model.h"

namespace dash {

// Merges what the reachable nodes report into one ClusterView where a job held by several nodes
// counts once, matched by its 64-bit key. Queued and acknowledged keys are first united into
// sorted lists, which then filter the live copies. One pass over the deduplicated live jobs fills
// each queue's delayed and active counts, and a second pass, node by node, adds the queue figures
// and the per-node copies. The last loop settles the pause words and sums the queues into the
// totals, so it has to run after both passes.
uint64_t jobKey(const std::string &id) {
    // FNV-1a: the IDs are the nodes' own, so no caller picks colliding ones.
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : id) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

namespace {

std::vector<uint64_t> unionOf(const std::vector<const std::vector<uint64_t> *> &lists) {
    std::vector<uint64_t> all;
    size_t n = 0;
    for (const auto *l : lists) {
        n += l->size();
    }
    all.reserve(n);
    for (const auto *l : lists) {
        all.insert(all.end(), l->begin(), l->end());
    }
    // unique drops only adjacent duplicates, so the sort must come first: {1,3} and {3,5} give
    // {1,3,5}. The sorted result is also what has() needs.
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

bool has(const std::vector<uint64_t> &sorted, uint64_t key) {
    return std::binary_search(sorted.begin(), sorted.end(), key);
}

enum LiveClass { LIVE_DELAYED, LIVE_ACTIVE, LIVE_UNKNOWN };

// With due 100 and seen 90, the job is delayed at now 95 but unknown at now 105, since that scan
// can't tell where it went. Seen at 102, it is active.
LiveClass classify(const LiveJob &j, double now) {
    if (!j.known || j.queue.empty()) {
        return LIVE_UNKNOWN;
    }
    if (j.due > now) {
        return LIVE_DELAYED;
    }
    if (j.due > j.seen) {
        return LIVE_UNKNOWN;  // its delay ran out after the scan saw it
    }
    return LIVE_ACTIVE;
}

}  // namespace

ClusterView buildClusterView(const std::vector<NodeState> &nodes, double now) {
    ClusterView view;
    std::vector<const NodeState *> up;
    // Until every node has listed its queued jobs, a copy here of a job
    // queued there would pass for a delivered one: no live job is placed.
    bool place_live = true;
    for (const NodeState &n : nodes) {
        if (n.up) {
            up.push_back(&n);
            // A node that is up but has no census yet also makes the view incomplete.
            if (!n.census || !n.census->complete) {
                view.complete = false;
            }
            if (!n.census || !n.census->queued_complete) {
                place_live = false;
            }
        }
    }

    std::vector<const std::vector<uint64_t> *> queued_lists, acked_lists;
    for (const NodeState *n : up) {
        if (n->census) {
            queued_lists.push_back(&n->census->queued);
            acked_lists.push_back(&n->census->acked);
            view.copies += static_cast<long long>(n->census->queued.size() + n->census->acked.size() +
                                                  n->census->live.size());
        }
    }
    std::vector<uint64_t> queued = unionOf(queued_lists);
    std::vector<uint64_t> acked = unionOf(acked_lists);

    // Each live job once: the copy seen last tells its state.
    std::vector<const LiveJob *> live;
    for (const NodeState *n : up) {
        if (n->census) {
            for (const LiveJob &j : n->census->live) {
                live.push_back(&j);
            }
        }
    }
    // Groups the copies of a job with the newest first, so the loop below keeps the first of each
    // group. The pointers lead into the nodes' censuses, which must stay unchanged meanwhile.
    std::sort(live.begin(), live.end(), [](const LiveJob *a, const LiveJob *b) {
        return a->key != b->key ? a->key < b->key : a->seen > b->seen;
    });

    std::map<std::string, ClusterQueue> queues;
    // Creates the queue on first use. The returned reference stays valid while others are added,
    // because a map never moves its elements.
    auto queueNamed = [&](const std::string &name) -> ClusterQueue & {
        ClusterQueue &q = queues[name];
        q.name = name;
        return q;
    };

    long long distinct_live = 0;
    for (size_t i = 0; i < live.size(); i++) {
        const LiveJob &j = *live[i];
        if (i > 0 && live[i - 1]->key == j.key) {
            continue;
        }
        if (has(acked, j.key) || has(queued, j.key)) {
            continue;
        }
        // Counted before classifying, so a job that can't be placed still shows in view.jobs,
        // which can therefore exceed the sum of queued, delayed and active.
        distinct_live++;
        LiveClass c = place_live ? classify(j, now) : LIVE_UNKNOWN;
        if (c == LIVE_UNKNOWN) {
            continue;
        }
        ClusterQueue &q = queueNamed(j.queue);
        (c == LIVE_DELAYED ? q.delayed : q.active)++;
    }

    // Distinct jobs: queued or live, and not acknowledged anywhere.
    long long queued_not_acked = 0;
    // With queued {1,2,3}, acked {3,4} and two other live jobs, jobs is 2 + 2 = 4 and acked is 2.
    for (uint64_t k : queued) {
        if (!has(acked, k)) {
            queued_not_acked++;
        }
    }
    view.jobs = queued_not_acked + distinct_live;
    view.acked = static_cast<long long>(acked.size());

    // The nodes' own queue figures, summed; and each node's live copies.
    for (const NodeState *n : up) {
        std::map<std::string, ClusterQueue::OnNode> mine;
        if (n->census) {
            for (const LiveJob &j : n->census->live) {
                if (has(acked, j.key) || has(queued, j.key)) {
                    continue;
                }
                LiveClass c = place_live ? classify(j, now) : LIVE_UNKNOWN;
                if (c == LIVE_UNKNOWN) {
                    continue;
                }
                // The pass above may not have made this queue: it judges only the newest copy,
                // which can be unknown while this older one is placeable.
                queueNamed(j.queue);
                ClusterQueue::OnNode &on = mine[j.queue];
                (c == LIVE_DELAYED ? on.delayed : on.active)++;
            }
        }
        for (const auto &[name, qs] : n->queues) {
            ClusterQueue &q = queueNamed(name);
            // Lists the node under the queue even when it holds no live copies, or its figures are
            // still unread.
            mine[name];
            if (qs.read_at <= 0) {
                continue;  // listed, not read yet
            }
            q.queued += qs.len;
            q.rate_in += qs.rate_in;
            q.rate_out += qs.rate_out;
            q.blocked += qs.blocked;
            // Skipping -1 keeps q.oldest at -1 unless some node knows an age.
            if (qs.oldest >= 0) {
                q.oldest = std::max(q.oldest, qs.oldest);
            }
            q.has_limits |= qs.has_limits;
            for (const std::string &d : qs.dead_letter_queues) {
                if (std::find(q.dead_letter_queues.begin(), q.dead_letter_queues.end(), d) ==
                    q.dead_letter_queues.end()) {
                    q.dead_letter_queues.push_back(d);
                }
            }
        }
        for (auto &[name, on] : mine) {
            on.addr = n->addr();
            queues[name].nodes.push_back(std::move(on));
        }
    }

    // Pause: one word when the nodes that keep the queue agree.
    for (auto &[name, q] : queues) {
        std::set<std::string> words;
        for (const NodeState *n : up) {
            auto it = n->queues.find(name);
            // An unread queue still has the default "none", which would turn a real agreement into
            // "mixed".
            if (it != n->queues.end() && it->second.read_at > 0) {
                words.insert(it->second.pause);
            }
        }
        q.pause = words.empty() ? "none" : words.size() == 1 ? *words.begin() : "mixed";
        std::sort(q.dead_letter_queues.begin(), q.dead_letter_queues.end());
        view.queued += q.queued;
        view.delayed += q.delayed;
        view.active += q.active;
        // The move empties q, so its figures are added to the totals first. Map order leaves
        // view.queues sorted by name.
        view.queues.push_back(std::move(q));
    }
    return view;
}

}  // namespace dash
