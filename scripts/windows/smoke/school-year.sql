update estudiantes set igrado=igrado+1 where (situacionfinal=1 or situacionfinal=4 or situacionfinal is null) and  igrado!=-99
update estudiantes set situacionfinal=null, observaciones=null, motivoentrbod=null, gradoantesbod=null, estapazsalvo=true
-- Ojo que también son borrados los grados de aceleración: 99 y que en este momento son igrado=100
delete from estudiantes where igrado>11
delete from notas
update config set anioactual=2019
update orvmaterias set subido=false
update orvprofesores set subido=false
update estudiantes set subido=false
update movmat set subido=false
insert into grupos (igrado,igrupo) SELECT distinct  igrado,igrupo from estudiantes where cast(igrado as char(3))||igrupo not in (select cast(igrado as char(3))||igrupo from grupos)
delete from conceval
insert into mvtpptal.db (imvtPptal, tipoMvtPptal, icuenta,tipocuenta,ingreso,egreso) select * from mvtpptal.dbf
update mvtpptal.dbf set ingreso=ingreso+1 where imvtpptal<10
alter table grupos add cupo integer
