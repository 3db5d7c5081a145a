/*
 * Walks argv one option letter per call and reports through the kel_commandline_* globals. The
 * index names the current word and place the next letter inside it, so both must survive between
 * calls. The result is the letter, '?' or ':' for an error, or -1 once the options end, with the
 * index then at the first operand. Because this state is shared, only one parse can be under way
 * at a time.
 */
#include <kel/commandline.h>

#include <cstdio>
#include <cstring>

int kel_commandline_index = 1;
int kel_commandline_option = 0;
char *kel_commandline_argument = nullptr;
char *kel_commandline_progname = nullptr;
bool kel_commandline_errprint = true;
bool kel_commandline_reset = false;

namespace {

char empty[] = "";
// Where we are inside the current word of clustered letters.
char *place = empty;

void report(const char *what, int letter) {
  if (kel_commandline_errprint) {
    std::fprintf(stderr, "%s: %s -- %c\n",
                 kel_commandline_progname != nullptr ? kel_commandline_progname : "",
                 what, letter);
  }
}

}  // namespace

int kel_commandline_parse(int argc, char *const *argv, const char *options) {
  if (kel_commandline_progname == nullptr && argc > 0 && argv[0] != nullptr) {
    char *slash = std::strrchr(argv[0], '/');
    kel_commandline_progname = slash != nullptr ? slash + 1 : argv[0];
  }
  // place may still point into the previous argv, so set this flag before parsing another one;
  // moving the index alone could resume inside the old word.
  if (kel_commandline_reset) {
    kel_commandline_reset = false;
    kel_commandline_index = 1;
    place = empty;
  }
  kel_commandline_argument = nullptr;

  if (*place == '\0') {
    if (kel_commandline_index < 1) kel_commandline_index = 1;
    if (kel_commandline_index >= argc || argv[kel_commandline_index] == nullptr) {
      place = empty;
      return -1;
    }
    char *word = argv[kel_commandline_index];
    if (word[0] != '-' || word[1] == '\0') {
      place = empty;  // an operand (a lone "-" included)
      return -1;
    }
    if (word[1] == '-' && word[2] == '\0') {
      kel_commandline_index++;
      place = empty;
      return -1;
    }
    place = word + 1;
  }

  const bool colon_mode = options[0] == ':';
  const int letter = static_cast<unsigned char>(*place++);
  kel_commandline_option = letter;
  // ':' marks an argument in options, so it is refused as a letter before strchr can match it.
  const char *spec = letter == ':' ? nullptr : std::strchr(options, letter);

  if (spec == nullptr || letter == '\0') {
    if (*place == '\0') kel_commandline_index++;
    if (!colon_mode) report("illegal option", letter);
    return '?';
  }

  if (spec[1] != ':') {
    // For "-ab" the index stays put after 'a' and moves on after 'b', the last letter.
    if (*place == '\0') kel_commandline_index++;
    return letter;
  }

  // With "o:", "-ofile" yields "file", while "-o" takes the whole next word, even one starting
  // with '-'. If none is left the index has already reached the end, so the next call returns -1.
  if (*place != '\0') {
    kel_commandline_argument = place;  // attached: -xfoo
  } else if (++kel_commandline_index < argc &&
             argv[kel_commandline_index] != nullptr) {
    kel_commandline_argument = argv[kel_commandline_index];
  } else {
    place = empty;
    if (colon_mode) return ':';
    report("option requires an argument", letter);
    return '?';
  }
  place = empty;
  kel_commandline_index++;
  return letter;
}
