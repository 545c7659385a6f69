#include "main/window_description.h"

#include <array>

namespace {

const TFont kTahoma13{QStringLiteral("Tahoma"), 13};
const TFont kCourierNew12{QStringLiteral("Courier New"), 12};

using enum ControlKind;
using enum TScrollStyle;

// The progress bar comes after the status bar, so it lies over its left part.
const std::array kControlTable = {
    ControlDescription{.name = "Label1", .kind = Label, .bounds = {32, 16, 61, 13}, .caption = "Ruta Tablas:"},
    ControlDescription{.name = "Edit1", .kind = Edit, .bounds = {104, 8, 377, 21}, .tabOrder = 1},
    ControlDescription{.name = "Label2", .kind = Label, .bounds = {32, 51, 508, 13},
                       .caption = "insert into mvtpptal.db (imvtPptal, tipoMvtPptal, icuenta,tipocuenta,ingreso,egreso) "
                                  "select * from mvtpptal.dbf"},
    ControlDescription{.name = "Memo1", .kind = Memo, .bounds = {33, 70, 761, 251}, .tabOrder = 0,
                       .font = kTahoma13, .scrollBars = ssBoth, .wordWrap = false},
    ControlDescription{.name = "btnEjecutar", .kind = Button, .bounds = {32, 328, 75, 25}, .caption = "Ejecutar",
                       .tabOrder = 8},
    ControlDescription{.name = "btnAbrir", .kind = Button, .bounds = {136, 328, 75, 25}, .caption = "Abrir",
                       .tabOrder = 9},
    ControlDescription{.name = "btnLimpiar", .kind = Button, .bounds = {264, 328, 75, 25}, .caption = "Limpiar",
                       .tabOrder = 10},
    ControlDescription{.name = "Memo2", .kind = Memo, .bounds = {800, 48, 249, 289}, .tabOrder = 3,
                       .color = TColor::clSilver, .scrollBars = ssBoth, .wantReturns = false},
    ControlDescription{.name = "Memo3", .kind = Memo, .bounds = {33, 359, 1097, 193}, .tabOrder = 5,
                       .font = kCourierNew12, .scrollBars = ssBoth},
    ControlDescription{.name = "btnSaveAsDBF", .kind = Button, .bounds = {33, 566, 113, 25},
                       .caption = "Grabar como DBF", .tabOrder = 6},
    ControlDescription{.name = "btnSaveAsDB", .kind = Button, .bounds = {168, 566, 123, 25},
                       .caption = "Grabar como DB", .tabOrder = 7},
    ControlDescription{.name = "StatusBar1", .kind = StatusBar, .bounds = {0, 597, 1137, 19}},
    ControlDescription{.name = "ProgressBar1", .kind = ProgressBar, .bounds = {0, 597, 777, 17}, .tabOrder = 2},
};

const std::array kArchivoItems = {
    MenuItemDescription{"Abrir1", "Abrir"},
    MenuItemDescription{"Guardar1", "Guardar"},
    MenuItemDescription{"Salir1", "Salir"},
};

const std::array kMenuTable = {
    MenuDescription{"Archivo1", "Archivo", kArchivoItems},
};

}  // namespace

const FormDescription kForm1{
    .name = "Form1",
    .caption = "Tessaline",
    .left = 98,
    .top = 0,
    .clientWidth = 1137,
    .clientHeight = 616,
    .color = TColor::clBtnFace,
    .font = {QStringLiteral("MS Sans Serif"), 11},
};

const std::span<const ControlDescription> kControls = kControlTable;
const char* const kMainMenuName = "MainMenu1";
const std::span<const MenuDescription> kMenus = kMenuTable;

// Line 1 has two spaces before its last condition, line 13 ends with a
// space and line 14 has two spaces after "distinct".
QStringList InitialScript() {
  return {
      QStringLiteral("update estudiantes set igrado=igrado+1 where (situacionfinal=1 or situacionfinal=4 or "
                     "situacionfinal is null) and  igrado!=-99"),
      QStringLiteral("update estudiantes set situacionfinal=null, observaciones=null, motivoentrbod=null, "
                     "gradoantesbod=null, estapazsalvo=true"),
      QString::fromUtf8("-- Ojo que también son borrados los grados de aceleración: 99 y que en este momento son "
                        "igrado=100"),
      QStringLiteral("delete from estudiantes where igrado>11"),
      QStringLiteral("delete from notas"),
      QStringLiteral("update config set anioactual=2019"),
      QStringLiteral("-- ajustar: update orvmaterias set tiponota='N'"),
      QStringLiteral("update orvmaterias set subido=false"),
      QStringLiteral("update orvprofesores set subido=false"),
      QStringLiteral("update estudiantes set subido=false"),
      QStringLiteral("update movmat set subido=false"),
      QStringLiteral("--Es mejor algo que no borre porque los grupos que empiezan que no tienen estudiantes se "
                     "borrran y despues no pueden matricular"),
      QStringLiteral("--delete from grupos where cast(igrado as char(3))||igrupo not in (select cast(igrado as "
                     "char(3))||igrupo from estudiantes) and igrado!=-99 "),
      QStringLiteral("insert into grupos (igrado,igrupo) SELECT distinct  igrado,igrupo from estudiantes where "
                     "cast(igrado as char(3))||igrupo not in (select cast(igrado as char(3))||igrupo from grupos)"),
      QString::fromUtf8("-- Para evitar que usen logros del año pasado al arrancar nuevo año"),
      QStringLiteral("delete from conceval"),
  };
}
