// Writes the sample school database: keyed Paradox tables of students,
// grades, groups and the like, as a school keeps them at the turn of the
// school year. Run it on an empty folder:
//
//   generate_escuela examples/escuela
//
// The values come from a fixed pseudo-random sequence, so every run writes
// the same rows. mvtpptal.dbf, the dBASE table, comes from
// make_mvtpptal_dbf.py beside this file.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "formats/paradox/paradox_table.h"
#include "storage/errors.h"

namespace fs = std::filesystem;
using storage::Column;
using storage::ColumnKind;
using storage::Value;

namespace {

// A small linear congruential sequence: the same on every compiler.
class Sequence {
 public:
  int next(int below) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((state_ >> 33) % static_cast<std::uint64_t>(below));
  }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[next(static_cast<int>(items.size()))];
  }

 private:
  std::uint64_t state_ = 2019;
};

Column col(const std::string& name, ColumnKind kind, int size = 0, const std::string& type = "") {
  return {.name = name, .kind = kind, .size = size, .formatType = type};
}

Value text(const std::string& s) { return Value::text(s); }
Value integer(std::int64_t v) { return Value::integer(v); }
Value logical(bool v) { return Value::integer(v ? 1 : 0); }

void writeTable(const fs::path& file, const std::vector<Column>& columns, int keyFields,
                const std::vector<std::vector<Value>>& rows) {
  paradox::createParadoxTable(file, columns, keyFields, 7, 1252);
  auto table = paradox::openParadoxTable(file, {});
  table->begin();
  for (const auto& row : rows) table->insert(row);
  table->commit();
  std::cout << file.filename().string() << ": " << rows.size() << " rows\n";
}

const std::vector<std::string> kGivenNames = {
    "Andrés", "Camila", "Juan José", "Valentina", "Sebastián", "María Fernanda", "Santiago", "Daniela",
    "Nicolás", "Sofía", "Martín", "Isabella", "Tomás", "Mariana", "Julián", "Lucía", "Felipe", "Ximena",
    "Mateo", "Paula Andrea", "Joaquín", "Ángela", "Emilio", "Natalia"};
const std::vector<std::string> kSurnames = {
    "Gómez", "Rodríguez", "Martínez", "Pérez", "Muñoz", "Castaño", "Londoño", "Ramírez", "Ortiz",
    "Peña", "Zúñiga", "Jiménez", "Álvarez", "Restrepo", "Cárdenas", "Ibáñez", "Quintero", "Núñez"};

// Grade -99 stands for pre-school, 100 for the acceleration groups.
const std::vector<int> kGrades = {-99, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 100};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: generate_escuela FOLDER\n";
    return 2;
  }
  const fs::path dir = argv[1];
  try {
    fs::create_directories(dir);
    for (const char* name : {"estudiantes", "notas", "config", "orvmaterias", "orvprofesores", "movmat", "grupos",
                             "conceval", "mvtpptal"}) {
      fs::remove(dir / (std::string(name) + ".db"));
      fs::remove(dir / (std::string(name) + ".px"));
      fs::remove(dir / (std::string(name) + ".mb"));
    }
    Sequence seq;

    // Students: every grade, every kind of final situation (1 promoted,
    // 4 promoted with pending work, null not yet decided, 2, 3, 5 others).
    std::vector<std::vector<Value>> students;
    const std::vector<Value> situations = {integer(1), integer(1), integer(4), Value(), integer(2), integer(3),
                                           integer(5)};
    const std::vector<std::string> motives = {"Traslado de otra institución", "Reintegro", "Cambio de jornada",
                                              "Repitencia"};
    struct Group {
      int grade;
      std::string letter;
    };
    std::vector<Group> studentGroups;
    for (int i = 0; i < 64; ++i) {
      const int grade = kGrades[i % kGrades.size()];
      const std::string group = std::string(1, static_cast<char>('A' + seq.next(grade == 100 ? 1 : 3)));
      studentGroups.push_back({grade, group});
      const Value situation = situations[i % situations.size()];
      const bool cameBack = seq.next(5) == 0;
      const int year = 2019 - 5 - (grade < 0 ? 0 : grade > 12 ? 10 : grade) - seq.next(2);
      char born[16];
      std::snprintf(born, sizeof born, "%04d-%02d-%02d", year, 1 + seq.next(12), 1 + seq.next(28));
      students.push_back({integer(1001 + i),
                          text(seq.pick(kGivenNames)),
                          text(seq.pick(kSurnames) + " " + seq.pick(kSurnames)),
                          text(born),
                          integer(grade),
                          text(group),
                          situation,
                          seq.next(3) == 0 ? text("Presenta actividades de recuperación en matemáticas y español; "
                                                  "el acudiente firmó el compromiso académico del año.")
                                           : Value(),
                          cameBack ? text(seq.pick(motives)) : Value(),
                          cameBack ? integer(grade > 0 && grade < 100 ? grade - 1 : 0) : Value(),
                          logical(seq.next(4) != 0),
                          logical(true)});
    }
    writeTable(dir / "estudiantes.db",
               {col("idestudiante", ColumnKind::Integer, 0, "I"), col("nombres", ColumnKind::Text, 40),
                col("apellidos", ColumnKind::Text, 40), col("fechanacimiento", ColumnKind::Date),
                col("igrado", ColumnKind::Integer, 0, "S"), col("igrupo", ColumnKind::Text, 2),
                col("situacionfinal", ColumnKind::Integer, 0, "S"), col("observaciones", ColumnKind::Memo, 40),
                col("motivoentrbod", ColumnKind::Text, 60), col("gradoantesbod", ColumnKind::Integer, 0, "S"),
                col("estapazsalvo", ColumnKind::Logical), col("subido", ColumnKind::Logical)},
               1, students);

    // Subjects and teachers.
    const std::vector<std::string> subjects = {"Matemáticas", "Español", "Ciencias Naturales", "Ciencias Sociales",
                                               "Inglés", "Educación Física", "Artística", "Ética y Valores",
                                               "Tecnología e Informática", "Religión"};
    std::vector<std::vector<Value>> subjectRows;
    for (std::size_t i = 0; i < subjects.size(); ++i)
      subjectRows.push_back({integer(static_cast<int>(i) + 1), text(subjects[i]), integer(1 + seq.next(5)),
                             logical(seq.next(2) == 0)});
    writeTable(dir / "orvmaterias.db",
               {col("idmateria", ColumnKind::Integer, 0, "S"), col("nombre", ColumnKind::Text, 40),
                col("intensidad", ColumnKind::Integer, 0, "S"), col("subido", ColumnKind::Logical)},
               1, subjectRows);

    std::vector<std::vector<Value>> teachers;
    for (int i = 0; i < 9; ++i)
      teachers.push_back({integer(501 + i), text(seq.pick(kGivenNames)), text(seq.pick(kSurnames)),
                          integer(1 + seq.next(static_cast<int>(subjects.size()))), logical(seq.next(2) == 0)});
    writeTable(dir / "orvprofesores.db",
               {col("idprofesor", ColumnKind::Integer, 0, "I"), col("nombres", ColumnKind::Text, 40),
                col("apellidos", ColumnKind::Text, 40), col("idmateria", ColumnKind::Integer, 0, "S"),
                col("subido", ColumnKind::Logical)},
               1, teachers);

    // Grades of the year: four periods for a few subjects of each student.
    std::vector<std::vector<Value>> marks;
    int markId = 1;
    for (std::size_t s = 0; s < students.size(); s += 2)
      for (int subject = 1; subject <= 3; ++subject)
        for (int period = 1; period <= 2; ++period)
          marks.push_back({integer(markId++), students[s][0], integer(subject), integer(period),
                           Value::real((10 + seq.next(41)) / 10.0)});
    writeTable(dir / "notas.db",
               {col("idnota", ColumnKind::Integer, 0, "I"), col("idestudiante", ColumnKind::Integer, 0, "I"),
                col("idmateria", ColumnKind::Integer, 0, "S"), col("periodo", ColumnKind::Integer, 0, "S"),
                col("nota", ColumnKind::Number)},
               1, marks);

    writeTable(dir / "config.db",
               {col("idconfig", ColumnKind::Integer, 0, "S"), col("anioactual", ColumnKind::Integer, 0, "S"),
                col("nombrecolegio", ColumnKind::Text, 60), col("rector", ColumnKind::Text, 40),
                col("numperiodos", ColumnKind::Integer, 0, "S")},
               1, {{integer(1), integer(2018), text("Institución Educativa San José de la Montaña"),
                    text("Gloria Inés Patiño"), integer(4)}});

    // Enrolment movements.
    std::vector<std::vector<Value>> moves;
    for (int i = 0; i < 30; ++i) {
      const auto& student = students[seq.next(static_cast<int>(students.size()))];
      char day[16];
      std::snprintf(day, sizeof day, "2018-%02d-%02d", 1 + seq.next(11), 1 + seq.next(28));
      moves.push_back({integer(i + 1), student[0], text(day), text(seq.next(3) == 0 ? "R" : "M"), student[4],
                       logical(seq.next(2) == 0)});
    }
    writeTable(dir / "movmat.db",
               {col("idmovmat", ColumnKind::Integer, 0, "I"), col("idestudiante", ColumnKind::Integer, 0, "I"),
                col("fecha", ColumnKind::Date), col("tipo", ColumnKind::Text, 1),
                col("igrado", ColumnKind::Integer, 0, "S"), col("subido", ColumnKind::Logical)},
               1, moves);

    // Groups: some that have students, some that have none, and some of the
    // students' groups missing (the insert ... select of the year change adds them).
    std::vector<std::vector<Value>> groups;
    int groupId = 0;
    for (const auto& g : std::vector<Group>{{-99, "A"}, {0, "A"}, {1, "A"}, {1, "B"}, {3, "A"}, {5, "C"}, {6, "A"},
                                            {7, "D"}, {9, "A"}, {10, "B"}, {11, "A"}, {100, "A"}})
      groups.push_back({integer(++groupId), integer(g.grade), text(g.letter), text(seq.pick(kSurnames)),
                        text("Salón " + std::to_string(100 + seq.next(30)))});
    writeTable(dir / "grupos.db",
               {col("idgrupo", ColumnKind::Integer, 0, "+"), col("igrado", ColumnKind::Integer, 0, "S"),
                col("igrupo", ColumnKind::Text, 2), col("director", ColumnKind::Text, 40),
                col("salon", ColumnKind::Text, 20)},
               1, groups);

    // Evaluation concepts per student and period.
    std::vector<std::vector<Value>> concepts;
    const std::vector<std::string> texts = {"Excelente desempeño", "Debe mejorar la puntualidad",
                                            "Participa activamente en clase", "Requiere acompañamiento en casa"};
    for (int i = 0; i < 40; ++i)
      concepts.push_back({integer(i + 1), students[seq.next(static_cast<int>(students.size()))][0],
                          integer(1 + seq.next(4)), text(seq.pick(texts))});
    writeTable(dir / "conceval.db",
               {col("idconceval", ColumnKind::Integer, 0, "I"), col("idestudiante", ColumnKind::Integer, 0, "I"),
                col("periodo", ColumnKind::Integer, 0, "S"), col("concepto", ColumnKind::Text, 80)},
               1, concepts);

    // The budget movements start empty in Paradox; the dBASE copy has rows.
    writeTable(dir / "mvtpptal.db",
               {col("imvtPptal", ColumnKind::Integer, 0, "I"), col("tipoMvtPptal", ColumnKind::Text, 2),
                col("icuenta", ColumnKind::Integer, 0, "I"), col("tipocuenta", ColumnKind::Text, 2),
                col("ingreso", ColumnKind::Number, 0, "$"), col("egreso", ColumnKind::Number, 0, "$")},
               1, {});
  } catch (const storage::TableError& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
