/* Runs one kestrix-speedtest test the way an embedding program should.
 *
 *   embed [--program PATH] [--json] [--stop-after N] [--die-after SECONDS] down|up
 *
 * The service's base URL comes from KESTRIX_SPEEDTEST_URL in the environment.
 * Prints what it sees, one line each: "reading <Mbit/s>", "result <Mbit/s>",
 * "record <json>", "failed <reason>", then "exit status <n>" or
 * "ended by signal <name>". --stop-after N ends the test early with SIGTERM
 * after N readings; --die-after SECONDS makes this embedder vanish abruptly
 * (as a crash would) after printing "child <pid>": the test must not
 * outlive it.
 *
 * Build: cc -std=c11 -Wall -o embed embed.c
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

/* The environment of the child: ours, with KESTRIX_SPEEDTEST_PARENT_PID
 * naming this process. `slot` holds the variable's text. */
static char** childEnvironment(char* slot, size_t size) {
  size_t n = 0;
  while (environ[n] != NULL) ++n;
  char** env = calloc(n + 2, sizeof *env);
  if (env == NULL) return NULL;
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    if (strncmp(environ[i], "KESTRIX_SPEEDTEST_PARENT_PID=", 29) != 0) env[k++] = environ[i];
  }
  snprintf(slot, size, "KESTRIX_SPEEDTEST_PARENT_PID=%ld", (long)getpid());
  env[k] = slot;
  return env;
}

/* Starts the program as a direct child with its standard output and error on
 * the two pipes. posix_spawnp execs the program itself: no shell sits in
 * between (system() and popen() would put one there, and the program would
 * refuse to run). */
static int start(const char* program, char* const argv[], int out[2], int err[2], pid_t* pid) {
  if (pipe2(out, O_CLOEXEC) != 0) return errno;
  if (pipe2(err, O_CLOEXEC) != 0) return errno;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files, err[1], STDERR_FILENO);
  /* Ignored signals stay ignored across exec: give the child the default
   * action of SIGPIPE and SIGTERM and an empty signal mask, whatever this
   * program does with them. */
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  char slot[64];
  char** env = childEnvironment(slot, sizeof slot);
  int rc = env == NULL ? ENOMEM : posix_spawnp(pid, program, &files, &attr, argv, env);
  free(env);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  close(out[1]);
  close(err[1]);
  return rc;
}

static void usage(void) {
  fputs("Usage: embed [--program PATH] [--json] [--stop-after N] [--die-after SECONDS] down|up\n",
        stderr);
  exit(2);
}

int main(int argc, char** argv) {
  const char* program = "kestrix-speedtest";
  const char* direction = NULL;
  int json = 0;
  long stopAfter = -1;
  double dieAfter = -1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--program") == 0 && i + 1 < argc) {
      program = argv[++i];
    } else if (strcmp(argv[i], "--json") == 0) {
      json = 1;
    } else if (strcmp(argv[i], "--stop-after") == 0 && i + 1 < argc) {
      stopAfter = strtol(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--die-after") == 0 && i + 1 < argc) {
      dieAfter = strtod(argv[++i], NULL);
    } else if ((strcmp(argv[i], "down") == 0 || strcmp(argv[i], "up") == 0) && direction == NULL) {
      direction = argv[i];
    } else {
      usage();
    }
  }
  if (direction == NULL) usage();

  /* Started from the main thread, which lives until the test is over: the
   * kernel ends the program when the thread that started it ends. */
  char* childArgv[] = {(char*)program, (char*)direction, json ? "--json" : NULL, NULL};
  int out[2], err[2];
  pid_t pid;
  int rc = start(program, childArgv, out, err, &pid);
  if (rc != 0) {
    fprintf(stderr, "embed: cannot start %s: %s\n", program, strerror(rc));
    return 1;
  }

  if (dieAfter >= 0) {
    printf("child %ld\n", (long)pid);
    fflush(stdout);
    /* Vanishes without closing anything or waiting for the child. */
    usleep((useconds_t)(dieAfter * 1e6));
    _exit(3);
  }

  /* Each line arrives whole. Nothing comes during the warm-up (up to 6 s),
   * then about 20 readings; the result is the last line of the stream, so a
   * line is known to be a reading only once the next one arrives. */
  FILE* lines = fdopen(out[0], "r");
  char* line = NULL;
  size_t capacity = 0;
  char last[64] = "";
  long received = 0;
  ssize_t n;
  while ((n = getline(&line, &capacity, lines)) > 0) {
    if (line[n - 1] == '\n') line[n - 1] = '\0';
    if (json) {
      printf("record %s\n", line);
      fflush(stdout);
      continue;
    }
    if (received > 0) printf("reading %s\n", last);
    fflush(stdout);
    snprintf(last, sizeof last, "%s", line);
    if (++received == stopAfter) {
      /* A signal is the only early stop: in the JSON form nothing is written
       * before the end, so closing the pipe would not end the run. */
      kill(pid, SIGTERM);
    }
  }
  free(line);
  fclose(lines);

  char failure[512] = "";
  size_t got = 0;
  while (got + 1 < sizeof failure) {
    ssize_t r = read(err[0], failure + got, sizeof failure - 1 - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += (size_t)r;
  }
  failure[got] = '\0';
  failure[strcspn(failure, "\n")] = '\0';
  close(err[0]);

  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      perror("embed: waitpid");
      return 1;
    }
  }
  const int finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (received > 0) printf("%s %s\n", finished ? "result" : "reading", last);
  const char* prefix = "Speed test failed: ";
  if (failure[0] != '\0') {
    printf("failed %s\n",
           strncmp(failure, prefix, strlen(prefix)) == 0 ? failure + strlen(prefix) : failure);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
    /* Status 1 with nothing on standard error: the parent check refused. */
    puts("failed the program was not started by its named parent");
  }
  /* A run ended by a signal has no exit status: ask which signal it was. */
  if (WIFSIGNALED(status)) {
    printf("ended by signal SIG%s\n", sigabbrev_np(WTERMSIG(status)));
  } else {
    printf("exit status %d\n", WEXITSTATUS(status));
  }
  return finished ? 0 : 1;
}
