/* A small tool around pxlib, the independent Paradox library, so tests can
 * check our files against a reader and writer we did not write.
 *
 *   px_oracle dump FILE.DB [FILE.MB]
 *     A line "codepage N", one line per field ("field NAME TYPE SIZE"), then one line per record:
 *     tab-separated values, NULL for null, text converted to UTF-8 from the
 *     table's code page, \t \n \\ escaped, blobs and bytes as hex.
 *   px_oracle create FILE.DB KEYFIELDS NAME:TYPE[SIZE],... [FILE.MB] < rows
 *     Writes a level-7 table with pxlib; rows are tab-separated, \N = null,
 *     dates YYYY-MM-DD, times HH:MM:SS, timestamps "YYYY-MM-DD HH:MM:SS",
 *     blobs as text. A keyed table also gets FILE.PX (rows must be sorted).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <iconv.h>
#include <paradox.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void onError(pxdoc_t *p, int type, const char *msg, void *data) {
  (void)p; (void)data;
  fprintf(stderr, "pxlib error %d: %s\n", type, msg);
  if (type != PX_Warning) exit(3);
}

/* pxlib 0.6.8 reads 12-byte block headers into a 9-byte stack buffer while
 * opening a blob file (64-bit builds abort on the smashed stack). Its
 * readers use no more than the first 9 bytes of such reads, so this
 * interposed reader cuts them. */
size_t px_mb_read(pxblob_t *blob, pxstream_t *stream, size_t n, void *buffer) {
  static size_t (*real)(pxblob_t *, pxstream_t *, size_t, void *);
  if (!real) real = (size_t (*)(pxblob_t *, pxstream_t *, size_t, void *))dlsym(RTLD_NEXT, "px_mb_read");
  if (n != 12) return real(blob, stream, n, buffer);
  unsigned char tmp[12];
  size_t got = real(blob, stream, n, tmp);
  memcpy(buffer, tmp, 9);
  return got;
}

static void putEscaped(const char *s, size_t n) {
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)s[i];
    if (c == '\t') fputs("\\t", stdout);
    else if (c == '\n') fputs("\\n", stdout);
    else if (c == '\r') fputs("\\r", stdout);
    else if (c == '\\') fputs("\\\\", stdout);
    else putchar(c);
  }
}

static void putText(iconv_t cd, const char *s, size_t n) {
  if (cd == (iconv_t)-1) { putEscaped(s, n); return; }
  size_t cap = n * 4 + 4;
  char *out = malloc(cap), *o = out;
  char *in = (char *)s;
  size_t inLeft = n, outLeft = cap;
  iconv(cd, NULL, NULL, NULL, NULL);
  if (iconv(cd, &in, &inLeft, &o, &outLeft) == (size_t)-1) { putEscaped(s, n); free(out); return; }
  putEscaped(out, (size_t)(o - out));
  free(out);
}

static void putHex(const char *s, size_t n) {
  for (size_t i = 0; i < n; i++) printf("%02x", (unsigned char)s[i]);
}

static int dump(const char *file, const char *blobFile) {
  pxdoc_t *doc = PX_new3(onError, NULL, NULL, NULL, NULL);
  if (PX_open_file(doc, file) < 0) return 2;
  if (blobFile && PX_set_blob_file(doc, blobFile) < 0) return 2;
  iconv_t cd = (iconv_t)-1;
  int cp = doc->px_head->px_doscodepage;
  if (cp > 0) {
    char name[32];
    snprintf(name, sizeof name, "CP%d", cp);
    cd = iconv_open("UTF-8", name);
  }
  int nf = PX_get_num_fields(doc);
  pxfield_t *f = PX_get_fields(doc);
  printf("codepage %d\n", cp);
  for (int i = 0; i < nf; i++) printf("field %s %d %d\n", f[i].px_fname, f[i].px_ftype, f[i].px_flen);
  int nr = PX_get_num_records(doc);
  for (int r = 0; r < nr; r++) {
    pxval_t **vals = PX_retrieve_record(doc, r);
    if (!vals) { fprintf(stderr, "cannot read record %d\n", r); return 2; }
    for (int i = 0; i < nf; i++) {
      if (i) putchar('\t');
      pxval_t *v = vals[i];
      if (v->isnull) { fputs("NULL", stdout); continue; }
      int y, m, d;
      switch (f[i].px_ftype) {
        case pxfAlpha: case pxfMemoBLOb: case pxfFmtMemoBLOb:
          putText(cd, v->value.str.val, (size_t)v->value.str.len);
          break;
        case pxfBLOb: case pxfOLE: case pxfGraphic: case pxfBytes:
          putHex(v->value.str.val, (size_t)v->value.str.len);
          break;
        case pxfBCD:
          fputs(v->value.str.val, stdout);
          break;
        case pxfDate:
          PX_SdnToGregorian(v->value.lval + 1721425, &y, &m, &d);
          printf("%04d-%02d-%02d", y, m, d);
          break;
        case pxfTime: {
          long ms = v->value.lval;
          printf("%02ld:%02ld:%02ld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
          break;
        }
        case pxfTimestamp: {
          long long ms = (long long)v->value.dval;
          long days = (long)(ms / 86400000LL);
          long long rest = ms % 86400000LL;
          PX_SdnToGregorian(days + 1721425, &y, &m, &d);
          printf("%04d-%02d-%02d %02lld:%02lld:%02lld", y, m, d, rest / 3600000, rest / 60000 % 60, rest / 1000 % 60);
          break;
        }
        case pxfNumber: case pxfCurrency:
          printf("%.15g", v->value.dval);
          break;
        default:
          printf("%ld", v->value.lval);
      }
    }
    putchar('\n');
    for (int i = 0; i < nf; i++) FREE_PXVAL(doc, vals[i]);
    doc->free(doc, vals);
  }
  PX_close(doc);
  return 0;
}

static int typeCode(const char *t, int *size) {
  static const struct { const char *letter; int code; int size; } types[] = {
      {"A", pxfAlpha, 0}, {"D", pxfDate, 4}, {"S", pxfShort, 2}, {"I", pxfLong, 4},
      {"$", pxfCurrency, 8}, {"N", pxfNumber, 8}, {"L", pxfLogical, 1}, {"M", pxfMemoBLOb, 0},
      {"T", pxfTime, 4}, {"@", pxfTimestamp, 8}, {"+", pxfAutoInc, 4}, {"Y", pxfBytes, 0}};
  for (size_t i = 0; i < sizeof types / sizeof types[0]; i++) {
    if (t[0] == types[i].letter[0]) {
      *size = t[1] ? atoi(t + 1) : types[i].size;
      return types[i].code;
    }
  }
  return -1;
}

static char *unescape(char *s) {
  char *o = s, *r = s;
  while (*r) {
    if (r[0] == '\\' && r[1]) {
      r++;
      *o++ = *r == 't' ? '\t' : *r == 'n' ? '\n' : *r;
      r++;
    } else {
      *o++ = *r++;
    }
  }
  *o = 0;
  return s;
}

static int create(const char *file, int keyFields, char *fieldList, const char *blobFile) {
  pxfield_t fields[64];
  int nf = 0;
  for (char *tok = strtok(fieldList, ","); tok && nf < 64; tok = strtok(NULL, ",")) {
    char *colon = strrchr(tok, ':');
    if (!colon) return 2;
    *colon = 0;
    fields[nf].px_fname = strdup(tok);
    fields[nf].px_ftype = (char)typeCode(colon + 1, &fields[nf].px_flen);
    fields[nf].px_fdc = 0;
    nf++;
  }
  pxdoc_t *doc = PX_new3(onError, NULL, NULL, NULL, NULL);
  if (PX_create_file(doc, fields, nf, file, keyFields ? pxfFileTypIndexDB : pxfFileTypNonIndexDB) < 0) return 2;
  if (keyFields) PX_set_value(doc, "numprimkeys", (float)keyFields);
  if (blobFile && PX_set_blob_file(doc, blobFile) < 0) return 2;
  char line[65536];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\r\n")] = 0;
    pxval_t **vals = doc->malloc(doc, (size_t)nf * sizeof(pxval_t *), "row");
    char *rest = line;
    for (int i = 0; i < nf; i++) {
      char *tab = rest ? strchr(rest, '\t') : NULL;
      if (tab) *tab = 0;
      char *cell = rest ? rest : (char *)"\\N";
      rest = tab ? tab + 1 : NULL;
      MAKE_PXVAL(doc, vals[i]);
      vals[i]->type = fields[i].px_ftype;
      if (strcmp(cell, "\\N") == 0) { vals[i]->isnull = 1; continue; }
      int y, m, d, hh = 0, mi = 0, ss = 0;
      switch (fields[i].px_ftype) {
        case pxfAlpha: case pxfMemoBLOb: case pxfBytes:
          unescape(cell);
          vals[i]->value.str.val = strdup(cell);
          vals[i]->value.str.len = (int)strlen(cell);
          break;
        case pxfDate:
          sscanf(cell, "%d-%d-%d", &y, &m, &d);
          vals[i]->value.lval = PX_GregorianToSdn(y, m, d) - 1721425;
          break;
        case pxfTime:
          sscanf(cell, "%d:%d:%d", &hh, &mi, &ss);
          vals[i]->value.lval = ((hh * 60L + mi) * 60L + ss) * 1000L;
          break;
        case pxfTimestamp:
          sscanf(cell, "%d-%d-%d %d:%d:%d", &y, &m, &d, &hh, &mi, &ss);
          vals[i]->value.dval = ((double)(PX_GregorianToSdn(y, m, d) - 1721425) * 86400.0 +
                                 ((hh * 60.0 + mi) * 60.0 + ss)) * 1000.0;
          break;
        case pxfNumber: case pxfCurrency:
          vals[i]->value.dval = atof(cell);
          break;
        default:
          vals[i]->value.lval = atol(cell);
      }
    }
    if (PX_insert_record(doc, vals) < 0) return 2;
  }
  if (keyFields) {
    char pxName[4096];
    snprintf(pxName, sizeof pxName, "%s", file);
    size_t n = strlen(pxName);
    if (n > 3) strcpy(pxName + n - 3, ".PX");
    pxdoc_t *index = PX_new3(onError, NULL, NULL, NULL, NULL);
    if (PX_create_file(index, fields, keyFields, pxName, pxfFileTypPrimIndex) < 0) return 2;
    if (PX_write_primary_index(doc, index) < 0) return 2;
    PX_close(index);
  }
  PX_close(doc);
  return 0;
}

int main(int argc, char **argv) {
  PX_boot();
  if (argc >= 3 && strcmp(argv[1], "dump") == 0) return dump(argv[2], argc > 3 ? argv[3] : NULL);
  if (argc >= 5 && strcmp(argv[1], "create") == 0)
    return create(argv[2], atoi(argv[3]), argv[4], argc > 5 ? argv[5] : NULL);
  fprintf(stderr, "usage: px_oracle dump FILE [MB] | create FILE KEYS FIELDS [MB]\n");
  return 2;
}
