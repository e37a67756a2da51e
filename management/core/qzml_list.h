// Intrusive circular doubly linked list used by the library's C records.
#pragma once

#include <stddef.h>

typedef struct qzmlListLink_st {
    struct qzmlListLink_st *prev;
    struct qzmlListLink_st *next;
} qzmlListLink_t;

#ifdef __cplusplus
namespace qzml {

inline void listInit(qzmlListLink_t *head) { head->prev = head->next = head; }
inline bool listEmpty(const qzmlListLink_t *head) { return head->next == head; }

inline void listAppend(qzmlListLink_t *head, qzmlListLink_t *node)
{
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}

inline void listUnlink(qzmlListLink_t *node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->prev = node->next = node;
}

// Record that holds `link` as its member `Member`.
template <class T, qzmlListLink_t T::*Member>
T *listEntry(qzmlListLink_t *link)
{
    const auto offset = reinterpret_cast<size_t>(&(static_cast<T *>(nullptr)->*Member));
    return reinterpret_cast<T *>(reinterpret_cast<char *>(link) - offset);
}

} // namespace qzml
#endif
