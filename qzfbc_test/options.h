// qzfbc_test's command line: the long-option table, the list of given options and the help text.
#pragma once

#include <cstddef>
#include <cstdint>

struct qzfbcOptionNode {
    char name[64];
    char value[128];
    qzfbcOptionNode *next;
};

struct qzfbcOptionList {
    qzfbcOptionNode *first;
    qzfbcOptionNode *last;
    uint32_t count;
};

// Null after the help text, or when no option was given (the message says why).
qzfbcOptionList *create_options(int argc, char **argv);
int parse_options(int argc, char **argv, qzfbcOptionList *list);
// Value of the first given option whose name begins with key, or null.
const char *get_option(const qzfbcOptionList *list, const char *key);
void free_options(qzfbcOptionList *list);
const char *option_name_by_id(int id);
// Both append to the text already in buffer and never write past size.
void print_option_help(char *buffer, size_t size);
void print_given_options(const qzfbcOptionList *list, char *buffer, size_t size);

// The option's number (atoi, as the tool always read them), or fallback when it was not given.
int option_number(const qzfbcOptionList *list, const char *key, int fallback);
