-- A folder "año" with a table "niño.dbf": names beyond ASCII in paths and statements.
update niño set ingreso=ingreso+1 where imvtpptal<10
delete from "niño.dbf" where imvtpptal=3
insert into niño (imvtpptal, tipomvtppt, icuenta, tipocuenta, ingreso, egreso) values (99, 'I', 1, 'A', 10, 0)
select count(*) from niño
